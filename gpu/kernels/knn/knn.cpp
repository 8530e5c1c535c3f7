// Host side of the k-nearest-neighbour kernels: the checks, centring and norms on the CPU, buffers,
// specialisation and compilation of the source, the launch, and the read-back into a KnnGraph.
//
// The kernels index in 32 bits and mark empty list slots with the id 2^32 - 1, so the embedding is
// refused when its values or ids do not fit, or when a coordinate is not finite (a NaN distance
// could never enter a list, and the empty marker would come back as a neighbour).
#include "gpu/kernels/knn/knn.hpp"

#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "core/base/checked.hpp"
#include "core/base/environment.hpp"
#include "core/base/format.hpp"
#include "gpu/kernels/knn/knn_shaders.hpp"

namespace tessaloom_gpu::kernels::knn {

namespace checked = tessaloom_core::checked;
namespace format = tessaloom_core::format;
namespace neighbors = tessaloom_core::neighbors;
using tessaloom_core::Status;

namespace {

// Widest embedding that knn_metal_tiled_view sends to the SIMD-group kernel on request. Padding 56
// dimensions gives tiles of 7168 + 8192 + 14336 = 29696 bytes of threadgroup memory.
constexpr std::size_t kSimdMaxDimensions = 56;
constexpr std::size_t kSimdQueries = 64;     // QT
constexpr std::size_t kSimdCandidates = 32;  // CT
// Bytes of the candidate-major dot-product block: 32 candidates x 64 queries x 4 = 8192.
constexpr std::size_t kSimdDots = kSimdCandidates * kSimdQueries * sizeof(float);

std::string count_text(std::size_t value) { return format::value_text(std::uint64_t{value}); }

// Shared by the tiled and SIMD entry points. The caller passes the wording of the k rule because
// the two entry points state it differently.
Status check_tiled_limits(ArrayView2<float> embedding, std::size_t k, const char* k_constraint) {
  if (k < 1 || k > kTiledMaxK) return Error::invalid_parameter("k", k_constraint, count_text(k));
  const std::size_t d = embedding.cols();
  if (d < 1 || d > kTiledMaxDimensions) {
    return Error::invalid_parameter("embedding", "1 to 128 dimensions", count_text(d));
  }
  // A query never counts itself, so only n - 1 candidates exist. With k >= n, some slots would
  // keep INFINITY and the empty marker.
  if (k >= embedding.rows()) return Error::invalid_parameter("k", "smaller than the cell count", count_text(k));
  return {};
}

// What every kernel needs beyond its own limits: the CPU engine's checks (ids below 2^32 - 1,
// finite coordinates) and 32-bit element offsets into the largest buffer of `width` values a row.
Status check_kernel_input(ArrayView2<float> embedding, std::size_t k, std::size_t rows, std::size_t width) {
  TL_TRY(neighbors::check_knn_arguments(embedding, k));
  // A product that overflows saturates to the maximum and so fails the 32-bit test. The widest
  // per-row buffer is either the points (`width`) or the outputs (k). For example, 70,000,000 rows
  // with k = 64 gives 4,480,000,000 values, which is refused.
  const std::size_t values =
      checked::checked_mul<std::size_t>(rows, std::max(width, k)).value_or(std::numeric_limits<std::size_t>::max());
  if (values > std::numeric_limits<std::uint32_t>::max()) {
    return Error::invalid_parameter(
        "embedding", "at most 4294967295 values per buffer, since the kernels index in 32 bits", count_text(values));
  }
  return {};
}

// Replaces every occurrence of each placeholder, in list order. The search resumes past the
// inserted text, so a replacement is never rescanned for its own placeholder.
std::string specialise(std::string_view source,
                       std::initializer_list<std::pair<std::string_view, std::string>> replacements) {
  std::string text(source);
  for (const auto& [from, to] : replacements) {
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
      text.replace(at, from.size(), to);
    }
  }
  return text;
}

// The match is exact and case-sensitive. An unset variable (null) or any other value selects the
// tiled kernel.
bool simd_requested() {
  const char* value = tessaloom_core::environment::knn_kernel();
  return value != nullptr && std::strcmp(value, "simd") == 0;
}

// Doubles p while it still fits. For example, 100 gives 64, 20 gives 16, and both 1 and 0 give 1.
std::size_t largest_power_of_two_at_most(std::size_t value) {
  std::size_t p = 1;
  while (p <= value / 2) p *= 2;
  return p;
}

// The buffers of one call.
struct KnnBuffers {
  // The indices match the kernels' [[buffer(n)]] slots. Slots 3 to 5 hold the scalar arguments set
  // by begin_encoding, which is why the norms sit at 6.
  std::shared_ptr<metal::Buffer> points;     // index 0
  std::shared_ptr<metal::Buffer> cells;      // index 1
  std::shared_ptr<metal::Buffer> distances;  // index 2
  std::shared_ptr<metal::Buffer> norms;      // index 6
};

// The count is in floats. The uint32 cell buffer uses the same sizing, since both element types
// are 4 bytes.
Result<std::shared_ptr<metal::Buffer>> zeroed_buffer(metal::Device& device, const char* kernel, std::size_t count) {
  return context::new_buffer(device, kernel, checked::alloc_size(count, sizeof(float)));
}

Result<std::shared_ptr<metal::Buffer>> buffer_from(metal::Device& device, const char* kernel,
                                                   std::span<const float> values) {
  return context::new_buffer(device, kernel, checked::alloc_size(values.size(), sizeof(float)), values.data());
}

Status add_outputs(metal::Device& device, const char* kernel, std::size_t n, std::size_t k, KnnBuffers& buffers) {
  // Both outputs hold n x k entries; `finish` reads them back as the graph's cells and distances.
  TL_TRY_ASSIGN(buffers.cells, zeroed_buffer(device, kernel, checked::alloc_size(n, k)));
  TL_TRY_ASSIGN(buffers.distances, zeroed_buffer(device, kernel, checked::alloc_size(n, k)));
  return {};
}

// The buffers of the tiled and select kernels: the centred points written straight into their buffer,
// their norms, and the outputs.
Result<KnnBuffers> centred_buffers(metal::Device& device, const char* kernel, ArrayView2<float> embedding,
                                   std::size_t k) {
  const std::size_t n = embedding.rows();
  const std::size_t d = embedding.cols();
  KnnBuffers buffers;
  TL_TRY_ASSIGN(buffers.points, zeroed_buffer(device, kernel, checked::alloc_size(n, d)));
  // Centres straight into the device buffer's CPU-visible contents, with no intermediate copy. The
  // n * d span is exactly the size just allocated.
  const std::vector<float> norms = centre_into(embedding, {static_cast<float*>(buffers.points->contents()), n * d});
  TL_TRY_ASSIGN(buffers.norms, buffer_from(device, kernel, norms));
  TL_TRY(add_outputs(device, kernel, n, k, buffers));
  return buffers;
}

// A command buffer with an encoder whose pipeline, buffers and three 32-bit arguments (indices 3,
// 4 and 5) are set.
struct Encoding {
  std::shared_ptr<metal::CommandBuffer> commands;
  std::shared_ptr<metal::ComputeCommandEncoder> encoder;
};

Encoding begin_encoding(context::MetalContext& context, std::shared_ptr<metal::ComputePipelineState> pipeline,
                        const KnnBuffers& buffers, std::array<std::uint32_t, 3> arguments) {
  // One command buffer per call; the encoder must be ended in `finish` before the commit.
  Encoding e{context.queue().command_buffer(), nullptr};
  e.encoder = e.commands->compute_command_encoder();
  e.encoder->set_pipeline(std::move(pipeline));
  e.encoder->set_buffer(buffers.points, 0, 0);
  e.encoder->set_buffer(buffers.cells, 0, 1);
  e.encoder->set_buffer(buffers.distances, 0, 2);
  // The scalars go to slots 3, 4 and 5 in order: (n, d, k) for the tiled and select kernels, (n,
  // padded rows, d) for the SIMD kernel. The tiled kernel compiles d and k in and ignores slots 4
  // and 5.
  for (std::size_t i = 0; i < arguments.size(); ++i) e.encoder->set_bytes(&arguments[i], sizeof(std::uint32_t), 3 + i);
  e.encoder->set_buffer(buffers.norms, 0, 6);
  return e;
}

// Sets the threadgroup memory, dispatches, commits, waits, and reads the n x k graph back.
Result<KnnGraph> finish(Encoding& e, const char* kernel, std::span<const std::size_t> threadgroup_lengths,
                        std::size_t groups, std::size_t threads, const KnnBuffers& buffers, std::size_t n,
                        std::size_t k) {
  // Entry i sizes the kernel's [[threadgroup(i)]] argument.
  for (std::size_t i = 0; i < threadgroup_lengths.size(); ++i)
    e.encoder->set_threadgroup_memory_length(threadgroup_lengths[i], i);
  e.encoder->dispatch_threadgroups(groups, threads);
  e.encoder->end_encoding();
  // Blocks until the GPU is done, so the reads below see the finished results.
  TL_TRY(context::commit_and_wait(*e.commands, kernel));
  // n * k already passed the 32-bit check in check_kernel_input.
  const std::size_t count = n * k;
  return KnnGraph{Array2<std::uint32_t>(context::MetalContext::read<std::uint32_t>(*buffers.cells, count), n, k),
                  Array2<float>(context::MetalContext::read<float>(*buffers.distances, count), n, k)};
}

// Truncating cast. The 32-bit offset check keeps n, and therefore d and k, within range before any
// call.
std::uint32_t u32(std::size_t value) { return static_cast<std::uint32_t>(value); }

Result<KnnGraph> run_tiled(context::MetalContext& context, ArrayView2<float> embedding, std::size_t k) {
  constexpr const char* kKernel = "knn_tiled";
  const std::size_t n = embedding.rows();
  const std::size_t d = embedding.cols();
  TL_TRY(check_kernel_input(embedding, k, n, d));

  // Each (d, k) pair gets its own function and pipeline name, so the specialisations stay apart.
  const std::string_view name = specialised_name(d, k);
  const std::string source = specialise(
      kTiledSource,
      {{"__NDIMS__", std::to_string(d)}, {"__K__", std::to_string(k)}, {"knn_tiled(", std::string(name) + "("}});
  TL_TRY_ASSIGN(auto pipeline, context.pipeline_with_language(name, source, std::nullopt));

  // As many candidates per tile as threadgroup memory holds (each its coordinates and its norm).
  const std::size_t memory = context.device().max_threadgroup_memory_length();
  // Four bytes per coordinate plus four for the norm. For example, at d = 128 this is 516 bytes:
  // 64 rows need 33024, so with 32768 bytes available the tile is 32 (16512).
  const std::size_t per_candidate = 4 * d + 4;
  std::size_t tile = 8;
  for (std::size_t t : {64, 32, 16}) {
    if (memory >= t * per_candidate) {
      tile = t;
      break;
    }
  }
  // The kernel takes its tile size from threads_per_threadgroup, so the staging loop, the memory
  // lengths and the grid below must all use this same value.
  const std::size_t threads = std::min(tile, pipeline->max_total_threads_per_threadgroup());

  TL_TRY_ASSIGN(const KnnBuffers buffers, centred_buffers(context.device(), kKernel, embedding, k));

  Encoding e = begin_encoding(context, std::move(pipeline), buffers, {u32(n), u32(d), u32(k)});
  const std::array<std::size_t, 2> lengths{threads * d * sizeof(float), threads * sizeof(float)};
  // Rounds up the group count. For example, n = 1000 with 64 threads gives 16 groups, whose last
  // 24 lanes are inactive.
  return finish(e, kKernel, lengths, (n + threads - 1) / threads, threads, buffers, n, k);
}

Result<KnnGraph> run_select(context::MetalContext& context, ArrayView2<float> embedding, std::size_t k) {
  constexpr const char* kKernel = "knn_select";
  const std::size_t n = embedding.rows();
  const std::size_t d = embedding.cols();
  TL_TRY(check_kernel_input(embedding, k, n, d));

  TL_TRY_ASSIGN(auto pipeline, context.pipeline_with_language("knn_select", kSelectSource, std::nullopt));
  const std::size_t memory = context.device().max_threadgroup_memory_length();
  // Each lane's list takes 8k bytes (k floats and k ids). The lane count is held to a power of two
  // because the merge halves the stride down to 1. With 20 lanes, strides 10, 5, 2, 1 would leave
  // lane 4's list unmerged. For example, 32768 bytes with k = 200 allows 20 lanes, which becomes
  // 16.
  const std::size_t lanes = largest_power_of_two_at_most(
      std::max<std::size_t>(1, std::min(pipeline->max_total_threads_per_threadgroup(), memory / (8 * k))));

  TL_TRY_ASSIGN(const KnnBuffers buffers, centred_buffers(context.device(), kKernel, embedding, k));

  Encoding e = begin_encoding(context, std::move(pipeline), buffers, {u32(n), u32(d), u32(k)});
  const std::array<std::size_t, 2> lengths{lanes * k * sizeof(float), lanes * k * sizeof(std::uint32_t)};
  // One threadgroup per query, so the grid has n groups.
  return finish(e, kKernel, lengths, n, lanes, buffers, n, k);
}

}  // namespace

std::vector<float> centre_into(ArrayView2<float> embedding, std::span<float> out) {
  const std::size_t n = embedding.rows();
  const std::size_t d = embedding.cols();
  // `out` must hold n x d floats; the norms below are taken from the centred values, not the
  // input.
  neighbors::centred_into(embedding, out);
  std::vector<float> norms(n);
  for (std::size_t i = 0; i < n; ++i) {
    float s = 0.0f;
    // Accumulates coordinate by coordinate with fma, in the same order the kernels use for their
    // squared distances.
    for (std::size_t j = 0; j < d; ++j) s = std::fma(out[i * d + j], out[i * d + j], s);
    norms[i] = s;
  }
  return norms;
}

std::pair<std::vector<float>, std::vector<float>> centre_and_norms(ArrayView2<float> embedding) {
  // The allocation size is the overflow-checked product n x d.
  std::vector<float> points(checked::alloc_size(embedding.rows(), embedding.cols()));
  std::vector<float> norms = centre_into(embedding, points);
  return {std::move(points), std::move(norms)};
}

namespace {

// A process-wide map from a specialisation's key to its pipeline name; entries never move or go.
std::string_view cached_name(std::map<std::pair<std::size_t, std::size_t>, std::string>& names, std::mutex& mutex,
                             std::string_view kernel, std::size_t first, std::size_t second) {
  std::lock_guard<std::mutex> lock(mutex);
  // try_emplace creates an entry only for a new key, so repeated keys reuse the first string. The
  // returned view stays valid because std::map nodes never move and nothing is erased.
  auto [entry, inserted] = names.try_emplace({first, second});
  if (inserted) {
    // Forms the name from the kernel, then the first and second keys; for example, d = 3 and k =
    // 15 give "knn_tiled_d3_k15".
    entry->second = std::string(kernel) + "_d" + std::to_string(first) + "_k" + std::to_string(second);
  }
  return entry->second;
}

}  // namespace

std::string_view specialised_name(std::size_t dimensions, std::size_t k) {
  // Each kernel family has its own map and mutex, so equal (d, k) keys of the two families do not
  // collide.
  static std::map<std::pair<std::size_t, std::size_t>, std::string> names;
  static std::mutex mutex;
  return cached_name(names, mutex, "knn_tiled", dimensions, k);
}

std::string_view simd_name(std::size_t padded_dimensions, std::size_t k) {
  static std::map<std::pair<std::size_t, std::size_t>, std::string> names;
  static std::mutex mutex;
  return cached_name(names, mutex, "knn_simd", padded_dimensions, k);
}

Result<KnnGraph> knn_metal(context::MetalContext& context, const Array2<float>& embedding, std::size_t k) {
  const std::size_t n = embedding.rows();
  const std::size_t d = embedding.cols();
  // Checked here because the select route skips check_tiled_limits.
  if (k == 0) return Error::invalid_parameter("k", "at least 1", "0");
  if (d == 0) return Error::invalid_parameter("embedding", "at least one dimension", "0");
  if (k >= n) return Error::invalid_parameter("k", "smaller than the cell count", count_text(k));
  // Requires at least 256 bytes of threadgroup memory per neighbour; for example, 32768 bytes caps
  // k at 128. This stays above the 8k bytes that even a single select lane needs.
  if (context.device().max_threadgroup_memory_length() / 256 < k) {
    return Error::invalid_parameter("k", "within the threadgroup memory budget", count_text(k));
  }
  // Only embeddings within both tiled limits take the tiled route; wider or larger-k inputs go to
  // the selection kernel.
  if (d <= kTiledMaxDimensions && k <= kTiledMaxK) return knn_metal_tiled_view(context, embedding.view(), k);
  return run_select(context, embedding.view(), k);
}

Result<KnnGraph> knn_metal_tiled_view(context::MetalContext& context, ArrayView2<float> embedding, std::size_t k) {
  TL_TRY(check_tiled_limits(embedding, k, "between 1 and 64 for the tiled kernel"));
  // A SIMD request on a wider embedding silently falls back to the tiled kernel.
  if (simd_requested() && embedding.cols() <= kSimdMaxDimensions) return knn_metal_simd_view(context, embedding, k);
  return run_tiled(context, embedding, k);
}

Result<KnnGraph> knn_metal_simd_view(context::MetalContext& context, ArrayView2<float> embedding, std::size_t k) {
  constexpr const char* kKernel = "knn_simd";
  TL_TRY(check_tiled_limits(embedding, k, "between 1 and 64"));
  const std::size_t n = embedding.rows();
  const std::size_t d = embedding.cols();
  // Rounds up to whole 8 x 8 blocks; for example, d = 50 becomes 56 and d = 3 becomes 8.
  const std::size_t padded_dimensions = (d + 7) / 8 * 8;
  // Rounds up to whole 64-query groups; for example, n = 1000 becomes 1024.
  const std::size_t padded_rows = (n + kSimdQueries - 1) / kSimdQueries * kSimdQueries;
  // Checked with the padded sizes, since those set the point buffer's length and offsets.
  TL_TRY(check_kernel_input(embedding, k, padded_rows, padded_dimensions));
  // The query and candidate tiles must fit before anything is made for the device.
  const std::size_t candidate_tile = kSimdCandidates * padded_dimensions * sizeof(float);
  const std::size_t query_tile = kSimdQueries * padded_dimensions * sizeof(float);
  // At 64 padded dimensions the three tiles total 8192 + 8192 + 16384 = 32768 bytes.
  if (context.device().max_threadgroup_memory_length() < candidate_tile + kSimdDots + query_tile) {
    return Error::invalid_parameter(
        "embedding", "a width whose query and candidate tiles fit threadgroup memory (about 56 dimensions)",
        count_text(d));
  }

  const std::string_view name = simd_name(padded_dimensions, k);
  // "32u" has to match kSimdCandidates, which the host uses to size the candidate and dot tiles.
  const std::string source = specialise(kSimdSource, {{"__NDP__", std::to_string(padded_dimensions)},
                                                      {"__CT__", "32u"},
                                                      {"__K__", std::to_string(k)},
                                                      {"knn_simd(", std::string(name) + "("}});
  TL_TRY_ASSIGN(auto pipeline, context.pipeline_with_language(name, source, std::nullopt));

  // Centred rows at a stride of NDP floats in a zero-filled buffer of n_pad rows; norms zero beyond n.
  KnnBuffers buffers;
  TL_TRY_ASSIGN(buffers.points,
                zeroed_buffer(context.device(), kKernel, checked::alloc_size(padded_rows, padded_dimensions)));
  std::vector<float> centred(checked::alloc_size(n, d));
  // Centres into a compact n x d array, because the device buffer's row stride is the padded
  // width.
  std::vector<float> norms = centre_into(embedding, centred);
  auto* padded = static_cast<float*>(buffers.points->contents());
  for (std::size_t i = 0; i < n; ++i)
    std::memcpy(padded + i * padded_dimensions, centred.data() + i * d, d * sizeof(float));
  // The kernel reads norm_sq[query] for every lane up to n_pad, including inactive ones, so those
  // rows get norm 0.
  norms.resize(padded_rows, 0.0f);
  TL_TRY_ASSIGN(buffers.norms, buffer_from(context.device(), kKernel, norms));
  TL_TRY(add_outputs(context.device(), kKernel, n, k, buffers));

  // The kernel's threshold uses the true d from slot 5, while the padded width is compiled in as
  // NDP.
  Encoding e = begin_encoding(context, std::move(pipeline), buffers, {u32(n), u32(padded_rows), u32(d)});
  const std::array<std::size_t, 3> lengths{candidate_tile, kSimdDots, query_tile};
  // Each group of 64 threads covers one query tile; for example, 1024 padded rows give 16 groups.
  return finish(e, kKernel, lengths, padded_rows / kSimdQueries, kSimdQueries, buffers, n, k);
}

}  // namespace tessaloom_gpu::kernels::knn

// Host side of the UMAP epoch kernel: the checks, the buffers, one compute encoder per epoch in a
// single command buffer, one commit and one wait, and the copy of the layout back.
//
// The uniforms and the kernel's index arithmetic are 32-bit, so every count the kernel sees is
// checked to fit before anything is made; a command buffer that fails leaves the caller's layout as
// it was and is reported as a kernel error.
#include "gpu/kernels/umap/umap_sgd.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>
#include <string>

#include "core/base/format.hpp"
#include "core/umap/fit_ab.hpp"
#include "gpu/kernels/umap/umap_sgd_shader.hpp"

namespace tessaloom_gpu::kernels::umap_sgd {

using tessaloom_core::Error;
using tessaloom_core::Result;
namespace format = tessaloom_core::format;

namespace {

// Both the pipeline's function name and the label passed to buffer creation and commit_and_wait.
constexpr const char* kKernel = "umap_sgd_epoch";
// 4294967295, the bound that every count that becomes a 32-bit uniform is checked against.
constexpr std::uint64_t kLargest32 = std::numeric_limits<std::uint32_t>::max();

// The kernel's per-epoch arguments, laid out as the shader's EpochUniforms (48 bytes).
struct EpochUniforms {
  float a;
  float b;
  float gamma;
  float alpha;
  std::uint32_t dim;
  std::uint32_t n_vertices;
  std::uint32_t n_edges;
  std::uint32_t negative_sample_rate;
  std::uint32_t epoch;
  std::uint32_t seed_lo;
  std::uint32_t seed_hi;
  // Unused; it brings the twelve 4-byte fields to 48 bytes.
  std::uint32_t padding;
};
// The struct reaches the shader as raw bytes, so any field added, removed or reordered here must
// match the shader's EpochUniforms; this size check only partly guards that.
static_assert(sizeof(EpochUniforms) == 48);

// Returns the first failing check in this order. The layout is bounded by its value count, not its
// vertex count, because the kernel indexes coordinates as vertex * dim + d in 32-bit arithmetic;
// e.g. 2^31 vertices of dim 2 already fail.
Status check_32_bit_counts(std::size_t layout_values, std::size_t n_edges, const UmapParams& params) {
  if (layout_values > kLargest32) {
    return Error::invalid_parameter("embedding", "at most 4294967295 values for the GPU optimiser",
                                    format::value_text(std::uint64_t{layout_values}));
  }
  if (n_edges > kLargest32) {
    return Error::invalid_parameter("graph", "at most 4294967295 edges for the GPU optimiser",
                                    format::value_text(std::uint64_t{n_edges}));
  }
  if (params.n_epochs > kLargest32) {
    return Error::invalid_parameter("n_epochs", "at most 4294967295 for the GPU optimiser",
                                    format::value_text(params.n_epochs));
  }
  if (params.negative_sample_rate > kLargest32) {
    return Error::invalid_parameter("negative_sample_rate", "at most 4294967295 for the GPU optimiser",
                                    format::value_text(params.negative_sample_rate));
  }
  return {};
}

// Makes a device buffer of values.size() * sizeof(T) bytes from `values`, labelled with the kernel
// name.
template <class T>
Result<std::shared_ptr<metal::Buffer>> buffer_of(metal::Device& device, std::span<const T> values) {
  return context::new_buffer(device, kKernel, values.size() * sizeof(T), values.data());
}

}  // namespace

Status umap_optimize(context::MetalContext& context, std::span<float> embedding, std::size_t dim,
                     std::span<const std::uint32_t> head, std::span<const std::uint32_t> tail,
                     std::span<const float> epochs_per_sample, const UmapParams& params) {
  // E.g. 10 values in 3 columns fail (10 % 3 = 1); dim == 0 is tested first, so the modulo never
  // divides by zero.
  if (dim == 0 || dim > kMaxEmbeddingDim || embedding.size() % dim != 0) {
    return Error::shape("a row-major layout with 1..=" + std::to_string(kMaxEmbeddingDim) + " columns",
                        std::to_string(embedding.size()) + " values in " + std::to_string(dim) + " columns");
  }
  if (head.size() != tail.size() || head.size() != epochs_per_sample.size()) {
    return Error::shape("head, tail and epochs_per_sample of equal length",
                        std::to_string(head.size()) + ", " + std::to_string(tail.size()) + ", " +
                            std::to_string(epochs_per_sample.size()));
  }
  // No edges: success with the layout untouched, before any device work.
  if (head.empty()) return {};
  const std::size_t n_vertices = embedding.size() / dim;
  // Each endpoint is checked on the CPU so that the kernel's reads and atomic adds at j * dim and
  // k * dim stay inside the layout buffer.
  for (std::size_t e = 0; e < head.size(); ++e) {
    if (head[e] >= n_vertices || tail[e] >= n_vertices) {
      return Error::shape("edge endpoints below " + std::to_string(n_vertices), "an endpoint outside the embedding");
    }
  }
  // Zero epochs also return success with the layout untouched; the 32-bit and curve checks below
  // are then skipped.
  if (params.n_epochs == 0) return {};
  TL_TRY(check_32_bit_counts(embedding.size(), head.size(), params));
  TL_TRY_ASSIGN(const auto curve, tessaloom_core::umap::fit_ab_params(params.min_dist, params.spread));

  metal::Device& device = context.device();
  TL_TRY_ASSIGN(auto layout, buffer_of(device, std::span<const float>(embedding)));
  TL_TRY_ASSIGN(auto heads, buffer_of(device, head));
  TL_TRY_ASSIGN(auto tails, buffer_of(device, tail));
  TL_TRY_ASSIGN(auto periods, buffer_of(device, epochs_per_sample));
  // Built with Metal Shading Language 3.0, the version the shader source is written for.
  TL_TRY_ASSIGN(auto pipeline, context.pipeline_with_language(kKernel, kEpochSource, metal::LanguageVersion{3, 0}));
  // Threads per group never exceed the edge count; e.g. 100 edges with a pipeline maximum of 1024
  // give one group of 100.
  const std::size_t threads = std::min(head.size(), pipeline->max_total_threads_per_threadgroup());

  // gamma stays 1, while alpha and epoch are rewritten each epoch. The 64-bit seed is split into
  // low and high halves; e.g. seed 0x100000002 gives seed_lo 2 and seed_hi 1.
  EpochUniforms uniforms{curve.a,
                         curve.b,
                         1.0f,
                         0.0f,
                         static_cast<std::uint32_t>(dim),
                         static_cast<std::uint32_t>(n_vertices),
                         static_cast<std::uint32_t>(head.size()),
                         static_cast<std::uint32_t>(params.negative_sample_rate),
                         0,
                         static_cast<std::uint32_t>(params.seed),
                         static_cast<std::uint32_t>(params.seed >> 32),
                         0};
  const auto n_epochs = static_cast<float>(params.n_epochs);
  auto commands = context.queue().command_buffer();
  for (std::uint64_t epoch = 0; epoch < params.n_epochs; ++epoch) {
    // Epochs 0 and 1 both use elapsed 0, so alpha starts at the full learning rate and falls
    // linearly; e.g. with 200 epochs, epoch 101 has elapsed 100 and alpha = learning_rate * 0.5.
    const float elapsed = epoch > 0 ? static_cast<float>(epoch - 1) : 0.0f;
    uniforms.alpha = params.learning_rate * (1.0f - elapsed / n_epochs);
    // The cast keeps the value because n_epochs was checked to fit in 32 bits.
    uniforms.epoch = static_cast<std::uint32_t>(epoch);
    // One encoder and one dispatch per epoch, encoded in epoch order into the same command buffer;
    // nothing runs until the commit below.
    auto encoder = commands->compute_command_encoder();
    encoder->set_pipeline(pipeline);
    encoder->set_buffer(layout, 0, 0);
    encoder->set_buffer(heads, 0, 1);
    encoder->set_buffer(tails, 0, 2);
    encoder->set_buffer(periods, 0, 3);
    encoder->set_bytes(&uniforms, sizeof(uniforms), 4);
    // One thread per edge over head.size() threads; the kernel returns at once for any thread at
    // or past n_edges.
    encoder->dispatch_threads(head.size(), threads);
    encoder->end_encoding();
  }
  TL_TRY(context::commit_and_wait(*commands, kKernel));
  // Reads the whole layout back from the device buffer once every epoch has run.
  std::memcpy(embedding.data(), layout->contents(), embedding.size_bytes());
  return {};
}

}  // namespace tessaloom_gpu::kernels::umap_sgd

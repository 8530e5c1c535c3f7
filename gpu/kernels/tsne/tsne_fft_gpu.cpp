// Host side of the Metal t-SNE engine. One step: the attraction is committed on its own queue;
// meanwhile the CPU reads the layout for the grid, the device places the cells, the CPU sorts them
// by box, the device spreads the charges (one threadgroup per box), convolves them (or the CPU does,
// for grids beyond a 2048 x 2048 FFT) and gathers the potentials; after the attraction has been
// waited for, the KL pass (every 50th step) and the update run. Every command buffer's status is
// checked; a failed one ends the step with a kernel error naming the pass.
#include "gpu/kernels/tsne/tsne_fft_gpu.hpp"

#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <limits>
#include <numbers>
#include <string>
#include <utility>

#include "core/base/environment.hpp"
#include "core/base/format.hpp"
#include "core/base/parallel.hpp"
#include "core/tsne/fft_convolution.hpp"
#include "gpu/kernels/tsne/tsne_fft_shaders.hpp"

namespace tessaloom_gpu::kernels::tsne_fft_gpu {

namespace parallel = tessaloom_core::parallel;
namespace format = tessaloom_core::format;
using tessaloom_core::tsne::Clock;
using tessaloom_core::tsne::Grid;

namespace {

// Positions of the pipelines in pipelines_ and of their kernel names in kPipelineNames. The two
// must stay in the same order, because create builds pipeline p from kPipelineNames[p].
enum PipelineIndex : std::size_t {
  kAttraction,
  kKlPass,
  kPlacementPass,
  kSpreadPass,
  kGatherPass,
  kUpdatePass,
  kFftRows,
  kTranspose,
  kFftPack,
  kFftMultiply,
  kFftUnpack,
};
// Kernel names in PipelineIndex order. Entry 0 also labels every buffer-allocation error (see
// buffer), and entries label the errors of the passes that run them.
constexpr std::array<const char*, 11> kPipelineNames = {
    "tsne_fft_attraction", "tsne_fft_kl", "tsne_fft_placement", "tsne_fft_spread", "tsne_fft_gather",
    "tsne_fft_update",     "fft_rows",    "transpose_square",   "fft_pack",        "fft_multiply",
    "fft_unpack"};

// The limit checked in create for the cell count and the entry count, since the kernels receive
// both as 32-bit values.
constexpr std::uint64_t kLargest32 = std::numeric_limits<std::uint32_t>::max();
constexpr std::size_t kRowsPerGroup = 8;     // cells per threadgroup of the SIMD-group kernels
constexpr std::size_t kGroupWidth = 256;     // threads of those threadgroups, and of the spread
constexpr std::size_t kSpreadPartials = 36;  // floats of threadgroup memory per SIMD group
// Threadgroup memory given to each transpose dispatch: 4 × 33 × 32 floats, 16,896 bytes.
constexpr std::size_t kTileBytes = 4 * 33 * 32 * sizeof(float);
// Chunk length that chunked_sum hands to parallel::ordered_sum.
constexpr std::size_t kSumChunk = 8192;
// Lower bound for the normaliser z in step_inner, so the KL and update passes never receive a zero
// or negative normaliser.
constexpr double kMinNormaliser = 2.220446049250313e-16;

// Rounds up, so ceil_div(10, 8) is 2 and ceil_div(0, 8) is 0.
std::size_t ceil_div(std::size_t a, std::size_t b) { return (a + b - 1) / b; }

// One dispatch on a fresh command buffer of `queue`: encoded, committed, waited for and checked.
Status run(metal::CommandQueue& queue, const char* kernel,
           const std::function<void(metal::ComputeCommandEncoder&)>& encode) {
  auto commands = queue.command_buffer();
  auto encoder = commands->compute_command_encoder();
  encode(*encoder);
  encoder->end_encoding();
  // Blocks until the GPU finishes. A failed command buffer becomes an error carrying `kernel`,
  // which ends the step.
  return context::commit_and_wait(*commands, kernel);
}

template <class T>
void set_value(metal::ComputeCommandEncoder& encoder, const T& value, std::size_t index) {
  // Only 4-byte scalars and 12-byte records such as the three-float arrays can be passed, so an
  // accidental wider value fails to compile.
  static_assert(sizeof(T) == 4 || sizeof(T) == 12);
  encoder.set_bytes(&value, sizeof(T), index);
}

// Threadgroups and their width for one thread per cell.
std::pair<std::size_t, std::size_t> per_cell_grid(const metal::ComputePipelineState& pipeline, std::size_t n_cells) {
  // Threads per group are capped at 256 and at the pipeline's limit. For 1000 cells at width 256
  // this gives 4 groups, 1024 threads, of which the last 24 lie past the cells. Zero cells still
  // dispatch one group.
  const std::size_t width =
      std::max<std::size_t>(1, std::min<std::size_t>(pipeline.max_total_threads_per_threadgroup(), 256));
  return {std::max<std::size_t>(1, ceil_div(n_cells, width)), width};
}

// Wraps values above 4294967295. create bounds the cell and entry counts, so the cell indices
// passed here fit.
std::uint32_t narrow(std::size_t value) { return static_cast<std::uint32_t>(value); }

}  // namespace

// The buffer must hold `count` floats already written by a finished command buffer. Each float is
// widened to double before ordered_sum adds the chunks.
double chunked_sum(const metal::Buffer& buffer, std::size_t count) {
  const auto* values = static_cast<const float*>(buffer.contents());
  return parallel::ordered_sum(count, kSumChunk, [values](std::size_t i) { return double{values[i]}; });
}

// Counting sort of cells by box, where boxes holds two indices per cell. Each chunk is counted in
// parallel, the positions are laid out serially, and the cells are then scattered in parallel.
// Within a box, cells keep ascending index order, because chunks are laid out in order and each
// chunk is scanned upward. offsets needs n_boxes² + 1 entries and order needs one entry per cell.
// For box counts 2, 0, 3, offsets becomes 0, 2, 2, 5.
void sort_by_box(std::span<const std::uint32_t> boxes, std::size_t n_boxes, std::size_t chunks,
                 std::span<std::uint32_t> offsets, std::span<std::uint32_t> order) {
  const std::size_t n_cells = boxes.size() / 2;
  const std::size_t n_box_cells = n_boxes * n_boxes;
  // The length is at least 1, so zero cells give zero chunks and leave every offset at 0. For 10
  // cells and 4 chunks the length is 3, giving chunks of 3, 3, 3 and 1.
  const std::size_t chunk_len = std::max<std::size_t>(1, ceil_div(n_cells, std::max<std::size_t>(chunks, 1)));
  const std::size_t n_chunks = ceil_div(n_cells, chunk_len);
  auto box_of = [&](std::size_t i) { return n_boxes * boxes[2 * i] + boxes[2 * i + 1]; };
  // counts[c][b] holds chunk c's cells in box b, then chunk c's next position in box b.
  std::vector<std::vector<std::uint32_t>> counts(n_chunks);
  parallel::for_each_index(n_chunks, [&](std::size_t c) {
    counts[c].assign(n_box_cells, 0);
    const std::size_t end = std::min(n_cells, (c + 1) * chunk_len);
    for (std::size_t i = c * chunk_len; i < end; ++i) ++counts[c][box_of(i)];
  });
  offsets[0] = 0;
  // For each box in turn, chunk c's start inside that box is the box's start plus the cells of
  // earlier chunks in it. position then carries on to the next box's start.
  for (std::size_t b = 0; b < n_box_cells; ++b) {
    std::uint32_t position = offsets[b];
    for (std::size_t c = 0; c < n_chunks; ++c) {
      const std::uint32_t in_chunk = counts[c][b];
      counts[c][b] = position;
      position += in_chunk;
    }
    offsets[b + 1] = position;
  }
  parallel::for_each_index(n_chunks, [&](std::size_t c) {
    const std::size_t end = std::min(n_cells, (c + 1) * chunk_len);
    // The post-increment turns each chunk's start position into its next free slot.
    for (std::size_t i = c * chunk_len; i < end; ++i) order[counts[c][box_of(i)]++] = narrow(i);
  });
}

// The factory captures context by reference, so the context must outlive the factory and every
// engine it creates. Engines are built with create's default parameters.
tessaloom_core::tsne::EngineFactory gpu_engine(context::MetalContext& context) {
  return [&context](std::vector<float> layout, SparseAffinities affinities) -> Result<std::unique_ptr<Engine>> {
    TL_TRY_ASSIGN(auto engine, GpuEngine::create(context, std::move(layout), std::move(affinities)));
    return std::unique_ptr<Engine>(std::move(engine));
  };
}

// Checks the shapes first: indptr must have n + 1 entries (here n is layout.size() / 2), and both
// n and the entry count must fit in 32 bits. It then builds every pipeline, refuses devices too
// small for the fixed-width kernels, and allocates buffers sized for the cells.
Result<std::unique_ptr<GpuEngine>> GpuEngine::create(context::MetalContext& context, std::vector<float> layout,
                                                     SparseAffinities affinities, GpuEngineParams params) {
  const std::size_t n = layout.size() / 2;
  if (affinities.indptr.size() != n + 1) {
    const std::size_t rows = affinities.indptr.empty() ? 0 : affinities.indptr.size() - 1;
    return Error::shape("affinities for " + std::to_string(n) + " cells", std::to_string(rows) + " rows");
  }
  // The kernels index cells, entries and offsets in 32 bits.
  if (n > kLargest32) {
    return Error::invalid_parameter("n_cells", "at most 4294967295 for the GPU engine",
                                    format::value_text(std::uint64_t{n}));
  }
  // indptr is non-empty here, because its size was just checked to be n + 1.
  const std::size_t entries = affinities.indptr.back();
  if (entries > kLargest32) {
    return Error::invalid_parameter("affinities", "at most 4294967295 entries for the GPU engine",
                                    format::value_text(std::uint64_t{entries}));
  }

  std::unique_ptr<GpuEngine> engine(new GpuEngine(context, params));
  GpuEngine& e = *engine;
  // All eleven pipelines are compiled from kSource, and the first failure returns its error.
  for (std::size_t p = 0; p < kPipelineNames.size(); ++p) {
    TL_TRY_ASSIGN(e.pipelines_[p], e.context_->pipeline_with_language(kPipelineNames[p], kSource, std::nullopt));
  }
  // These kernels are dispatched with 256 threads per threadgroup whatever the pipeline allows (eight
  // SIMD groups per threadgroup, 32 x 8 tiles, fixed element blocks); a device that allows fewer
  // would reject or misrun the dispatch, so it is refused here.
  for (const std::size_t p : {kAttraction, kKlPass, kTranspose, kFftPack, kFftMultiply, kFftUnpack}) {
    const std::size_t allowed = e.pipelines_[p]->max_total_threads_per_threadgroup();
    if (allowed < kGroupWidth) {
      return Error::kernel(kPipelineNames[p],
                           "needs 256 threads per threadgroup, the device allows " + std::to_string(allowed));
    }
  }
  // A second queue, so the attraction command buffer can run while the main queue carries the
  // repulsion passes.
  e.attraction_queue_ = e.context_->device().new_command_queue();
  e.n_cells_ = n;
  // With zero cells every per-cell buffer still gets room for one cell, so no zero-length buffer
  // is requested.
  const std::size_t m = std::max<std::size_t>(n, 1);
  const auto& indices = affinities.indices;
  const auto& values = affinities.values;
  TL_TRY_ASSIGN(e.layout_,
                e.buffer(std::max<std::size_t>(layout.size(), 1) * 4, layout.empty() ? nullptr : layout.data()));
  TL_TRY_ASSIGN(e.step_, e.buffer(2 * m * 4));
  TL_TRY_ASSIGN(e.gains_, e.buffer(2 * m * 4));
  // Gains start at 1, the same value a Reset step restores.
  std::fill_n(static_cast<float*>(e.gains_->contents()), 2 * m, 1.0f);
  TL_TRY_ASSIGN(e.attraction_, e.buffer(2 * m * 4));
  TL_TRY_ASSIGN(e.kl_shares_, e.buffer(m * 4));
  TL_TRY_ASSIGN(e.norm_shares_, e.buffer(m * 4));
  TL_TRY_ASSIGN(e.indptr_, e.buffer((n + 1) * 4));
  auto* indptr = static_cast<std::uint32_t*>(e.indptr_->contents());
  // The offsets are copied as 32-bit values. The final one was checked against kLargest32 above.
  for (std::size_t i = 0; i <= n; ++i) indptr[i] = narrow(affinities.indptr[i]);
  TL_TRY_ASSIGN(e.indices_,
                e.buffer(std::max<std::size_t>(indices.size(), 1) * 4, indices.empty() ? nullptr : indices.data()));
  TL_TRY_ASSIGN(e.values_,
                e.buffer(std::max<std::size_t>(values.size(), 1) * 4, values.empty() ? nullptr : values.data()));
  TL_TRY_ASSIGN(e.boxes_, e.buffer(2 * m * 4));
  // Six floats per cell are reserved for the placement weights, and four per cell for phi.
  TL_TRY_ASSIGN(e.weights_, e.buffer(6 * m * 4));
  TL_TRY_ASSIGN(e.order_, e.buffer(m * 4));
  TL_TRY_ASSIGN(e.phi_, e.buffer(4 * m * 4));
  TL_TRY_ASSIGN(e.zterms_, e.buffer(m * 4));
  // Grid-sized buffers get 4-byte placeholders here. resize_grid_buffers and convolve_on_device
  // replace them on the first step.
  for (BufferRef* placeholder_buffer :
       {&e.offsets_, &e.charges_, &e.potentials_, &e.re_, &e.im_, &e.kernel_, &e.twiddle_re_, &e.twiddle_im_}) {
    TL_TRY_ASSIGN(*placeholder_buffer, e.buffer(4));
  }
  // Profiling is on only when the profile environment setting exists. Only then do the laps
  // accumulate and the destructor print them.
  e.profiling_ = tessaloom_core::environment::profile() != nullptr;
  return engine;
}

GpuEngine::~GpuEngine() {
  if (!profiling_) return;
  std::fprintf(stderr,
               "tsne gpu profile: placement %.2f s, sort %.2f s, spread %.2f s, convolve %.2f s, gather %.2f s, "
               "attraction wait %.2f s, kl %.2f s, update %.2f s\n",
               timers_[kPlacement], timers_[kSort], timers_[kSpread], timers_[kConvolve], timers_[kGather],
               timers_[kAttractionWait], timers_[kKl], timers_[kUpdate]);
}

// Every allocation error is labelled with the attraction kernel's name, whichever buffer failed.
Result<GpuEngine::BufferRef> GpuEngine::buffer(std::size_t bytes, const void* contents) {
  return context::new_buffer(context_->device(), kPipelineNames[0], bytes, contents);
}

// Adds the time since mark_ to `timer` and restarts mark_. Consecutive laps therefore split one
// step's time between the timers, starting from the mark set after the attraction commit.
void GpuEngine::lap(Timer timer) {
  if (!profiling_) return;
  const auto now = Clock::now();
  timers_[timer] += std::chrono::duration<double>(now - mark_).count();
  mark_ = now;
}

// Reads 2 × n_cells_ floats from the shared layout buffer. The odd trailing float of an odd-length
// layout is not returned.
std::vector<float> GpuEngine::layout() const { return context::MetalContext::read(*layout_, 2 * n_cells_); }

// The first error is kept in failure_, and every later call returns nothing without running. An
// empty result can also mean that no grid was found, with failure_ left empty.
std::optional<StepResult> GpuEngine::step(const StepRequest& request) {
  if (failure_) return std::nullopt;
  auto result = step_inner(request);
  if (result) return std::move(result).value();
  failure_ = std::move(result).error();
  return std::nullopt;
}

// Reallocates only when a size changes, and a new buffer does not keep the old contents. Charges
// and potentials take 16 bytes per node, so 100 nodes need 160,000 bytes each. Offsets take
// n_boxes² + 1 words for sort_by_box.
Status GpuEngine::resize_grid_buffers(const Grid& grid) {
  if (grid.n_nodes != n_nodes_) {
    const std::size_t bytes = 16 * grid.n_nodes * grid.n_nodes;
    TL_TRY_ASSIGN(charges_, buffer(bytes));
    TL_TRY_ASSIGN(potentials_, buffer(bytes));
    n_nodes_ = grid.n_nodes;
  }
  if (grid.n_boxes != n_boxes_) {
    TL_TRY_ASSIGN(offsets_, buffer(4 * grid.n_boxes * grid.n_boxes + 4));
    n_boxes_ = grid.n_boxes;
  }
  return {};
}

// Runs the whole 2-D convolution in one command buffer. Scratch buffers and twiddles are rebuilt
// when size changes, and the kernel spectrum when the grid key changes.
Status GpuEngine::convolve_on_device(const Grid& grid, std::size_t size) {
  namespace core_tsne = tessaloom_core::tsne;
  if (size != fft_size_) {
    TL_TRY_ASSIGN(re_, buffer(4 * size * size));
    TL_TRY_ASSIGN(im_, buffer(4 * size * size));
    TL_TRY_ASSIGN(twiddle_re_, buffer(4 * (size / 2)));
    TL_TRY_ASSIGN(twiddle_im_, buffer(4 * (size / 2)));
    auto* table_re = static_cast<float*>(twiddle_re_->contents());
    auto* table_im = static_cast<float*>(twiddle_im_->contents());
    // Twiddle k is e^(−2πik/size), computed in double and stored as float. For size 8, k = 2 gives
    // (0, −1).
    for (std::size_t k = 0; k < size / 2; ++k) {
      const double angle = (static_cast<double>(k) * (-2.0 * std::numbers::pi)) / static_cast<double>(size);
      table_re[k] = static_cast<float>(std::cos(angle));
      table_im[k] = static_cast<float>(std::sin(angle));
    }
    fft_size_ = size;
    // A new size changes the spectrum's length, so the spectrum must be rebuilt even if the grid
    // key is unchanged.
    spectrum_key_.reset();
  }
  // Compares spacing by its bit pattern, so any change in spacing, even in the last bit, rebuilds
  // the spectrum on the CPU.
  const std::pair<std::size_t, std::uint32_t> key{grid.n_nodes, std::bit_cast<std::uint32_t>(grid.spacing)};
  if (spectrum_key_ != key) {
    const auto fft = core_tsne::Fft2d::create(size);
    const auto spectrum = core_tsne::kernel_transform(fft, size, grid.n_nodes, grid.spacing);
    TL_TRY_ASSIGN(kernel_, buffer(4 * spectrum->size(), spectrum->data()));
    spectrum_key_ = key;
  }

  const std::uint32_t n_nodes = narrow(grid.n_nodes);
  const std::uint32_t n = narrow(size);
  // The count of trailing zero bits, which equals log2(size) when size is a power of two.
  const std::uint32_t log2n = narrow(static_cast<std::size_t>(std::countr_zero(size)));
  const std::uint32_t count = narrow(size * size);
  // Scale applied at unpack, 1/size². For size 256 it is 1/65536.
  const float scale = 1.0f / static_cast<float>(size * size);
  const std::size_t row_width = std::min(size / 2, pipelines_[kFftRows]->max_total_threads_per_threadgroup());
  const std::size_t tiles = ceil_div(size, 32);
  auto commands = context_->queue().command_buffer();
  auto encoder = commands->compute_command_encoder();
  // Row transforms, a transpose, row transforms again and a second transpose make the 2-D
  // transform and return it to its original orientation. For size 256 each transpose runs 8 × 8 =
  // 64 tiles of 256 threads.
  auto transform = [&](std::uint32_t inverse) {
    for (int pass = 0; pass < 2; ++pass) {
      encoder->set_pipeline(pipelines_[kFftRows]);
      encoder->set_buffer(re_, 0, 0);
      encoder->set_buffer(im_, 0, 1);
      encoder->set_buffer(twiddle_re_, 0, 2);
      encoder->set_buffer(twiddle_im_, 0, 3);
      set_value(*encoder, n, 4);
      set_value(*encoder, log2n, 5);
      set_value(*encoder, inverse, 6);
      // Eight bytes of threadgroup memory per element of a row, the size of one row as two floats
      // per element.
      encoder->set_threadgroup_memory_length(8 * size, 0);
      encoder->dispatch_threadgroups(size, row_width);
      encoder->set_pipeline(pipelines_[kTranspose]);
      encoder->set_buffer(re_, 0, 0);
      encoder->set_buffer(im_, 0, 1);
      set_value(*encoder, n, 2);
      encoder->set_threadgroup_memory_length(kTileBytes, 0);
      encoder->dispatch_threadgroups(tiles * tiles, 32 * 8);
    }
  };
  // Pack, forward transform, spectrum multiply, inverse transform and unpack run once for pair 0
  // and once for pair 1. Both use re_ and im_, so the second pass overwrites the first pass's
  // scratch data.
  for (std::uint32_t pair = 0; pair < 2; ++pair) {
    encoder->set_pipeline(pipelines_[kFftPack]);
    encoder->set_buffer(charges_, 0, 0);
    encoder->set_buffer(re_, 0, 1);
    encoder->set_buffer(im_, 0, 2);
    set_value(*encoder, n_nodes, 3);
    set_value(*encoder, n, 4);
    set_value(*encoder, pair, 5);
    // Clears the threadgroup memory length left set by the transpose dispatch.
    encoder->set_threadgroup_memory_length(0, 0);
    encoder->dispatch_threadgroups(ceil_div(size * size, 256), 256);
    transform(0);
    encoder->set_pipeline(pipelines_[kFftMultiply]);
    encoder->set_buffer(re_, 0, 0);
    encoder->set_buffer(im_, 0, 1);
    encoder->set_buffer(kernel_, 0, 2);
    set_value(*encoder, count, 3);
    encoder->set_threadgroup_memory_length(0, 0);
    encoder->dispatch_threadgroups(ceil_div(size * size, 256), 256);
    transform(1);
    encoder->set_pipeline(pipelines_[kFftUnpack]);
    encoder->set_buffer(re_, 0, 0);
    encoder->set_buffer(im_, 0, 1);
    encoder->set_buffer(potentials_, 0, 2);
    set_value(*encoder, n_nodes, 3);
    set_value(*encoder, n, 4);
    set_value(*encoder, pair, 5);
    set_value(*encoder, scale, 6);
    encoder->set_threadgroup_memory_length(0, 0);
    // Unpack covers only the n_nodes² grid, not the padded size² arrays.
    encoder->dispatch_threadgroups(ceil_div(grid.n_nodes * grid.n_nodes, 256), 256);
  }
  encoder->end_encoding();
  // A failure anywhere in the convolution is reported under the "fft_rows" name.
  return context::commit_and_wait(*commands, "fft_rows");
}

Result<std::optional<StepResult>> GpuEngine::step_inner(const StepRequest& request) {
  namespace core_tsne = tessaloom_core::tsne;
  const std::size_t n = n_cells_;
  const std::uint32_t n_cells = narrow(n);
  // A Reset step zeroes the step buffer and restores every gain to 1 before any pass reads them.
  if (request.start == StepStart::Reset) {
    auto* step = static_cast<float*>(step_->contents());
    auto* gains = static_cast<float*>(gains_->contents());
    std::fill(step, step + 2 * n, 0.0f);
    std::fill(gains, gains + 2 * n, 1.0f);
  }
  // Eight cells per 256-thread group gives 32 threads per cell. For 20 cells this is 3 groups, and
  // at least one group is always dispatched.
  const std::size_t cell_groups = std::max<std::size_t>(1, ceil_div(n, kRowsPerGroup));
  // The attraction and KL passes share slots 0 to 3, so both read the same affinities and layout.
  auto bind_affinities = [&](metal::ComputeCommandEncoder& encoder) {
    encoder.set_buffer(indptr_, 0, 0);
    encoder.set_buffer(indices_, 0, 1);
    encoder.set_buffer(values_, 0, 2);
    encoder.set_buffer(layout_, 0, 3);
  };

  // The attraction overlaps with the repulsion.
  auto attraction = attraction_queue_->command_buffer();
  {
    auto encoder = attraction->compute_command_encoder();
    encoder->set_pipeline(pipelines_[kAttraction]);
    bind_affinities(*encoder);
    encoder->set_buffer(attraction_, 0, 4);
    set_value(*encoder, request.exaggeration, 5);
    set_value(*encoder, n_cells, 6);
    encoder->dispatch_threadgroups(cell_groups, kGroupWidth);
    encoder->end_encoding();
  }
  // Committed without waiting. The repulsion passes below are encoded while it runs.
  attraction->commit();
  // Whatever ends the step early, the attraction is finished before its buffers can change.
  struct Finish {
    metal::CommandBuffer& commands;
    bool waited = false;
    ~Finish() {
      if (!waited) commands.wait_until_completed();
    }
  } finish{*attraction};
  if (profiling_) mark_ = Clock::now();

  // The attraction only reads the layout, so the grid is found from the buffer itself.
  const auto found = Grid::for_layout(std::span(static_cast<const float*>(layout_->contents()), 2 * n));
  // When no grid is found, the step returns empty, after Finish has waited and without updating
  // the layout.
  if (!found) return std::optional<StepResult>();
  const Grid grid = *found;
  TL_TRY(resize_grid_buffers(grid));

  const std::array<float, 3> fractions = core_tsne::kNodeFractions;
  const std::array<float, 3> denominators = core_tsne::kDenominators;
  const std::uint32_t n_boxes = narrow(grid.n_boxes);
  // Placement writes each cell's box and weights. Sorting needs its results on the CPU, so the
  // pass is waited for here.
  TL_TRY(run(context_->queue(), kPipelineNames[kPlacementPass], [&](metal::ComputeCommandEncoder& encoder) {
    encoder.set_pipeline(pipelines_[kPlacementPass]);
    encoder.set_buffer(layout_, 0, 0);
    encoder.set_buffer(boxes_, 0, 1);
    encoder.set_buffer(weights_, 0, 2);
    set_value(encoder, grid.lo, 3);
    set_value(encoder, grid.box_width, 4);
    set_value(encoder, n_boxes, 5);
    set_value(encoder, fractions, 6);
    set_value(encoder, denominators, 7);
    set_value(encoder, n_cells, 8);
    const auto [groups, width] = per_cell_grid(*pipelines_[kPlacementPass], n);
    encoder.dispatch_threadgroups(groups, width);
  }));
  lap(kPlacement);

  // The CPU sorts with twice the worker count as the chunk count. The order and offsets it writes
  // are then read by the spread.
  sort_by_box(std::span(static_cast<const std::uint32_t*>(boxes_->contents()), 2 * n), grid.n_boxes,
              std::max<std::size_t>(2 * parallel::thread_count(), 1),
              std::span(static_cast<std::uint32_t*>(offsets_->contents()), grid.n_boxes * grid.n_boxes + 1),
              std::span(static_cast<std::uint32_t*>(order_->contents()), n));
  lap(kSort);

  // The spread width is a multiple of 32 between 32 and 256. A device limit of 200 gives 192, and
  // 1024 gives 256. At width 256 the threadgroup memory is 8 × 36 × 4 = 1152 bytes.
  const std::size_t spread_width = std::max<std::size_t>(
      32, std::min(kGroupWidth, pipelines_[kSpreadPass]->max_total_threads_per_threadgroup()) / 32 * 32);
  TL_TRY(run(context_->queue(), kPipelineNames[kSpreadPass], [&](metal::ComputeCommandEncoder& encoder) {
    encoder.set_pipeline(pipelines_[kSpreadPass]);
    encoder.set_buffer(layout_, 0, 0);
    encoder.set_buffer(weights_, 0, 1);
    encoder.set_buffer(order_, 0, 2);
    encoder.set_buffer(offsets_, 0, 3);
    encoder.set_buffer(charges_, 0, 4);
    set_value(encoder, n_boxes, 5);
    encoder.set_threadgroup_memory_length(spread_width / 32 * kSpreadPartials * sizeof(float), 0);
    encoder.dispatch_threadgroups(grid.n_boxes * grid.n_boxes, spread_width);
  }));
  lap(kSpread);

  // Grids whose FFT size is above largest_device_fft are convolved on the CPU from the charges,
  // which have four floats per node.
  const std::size_t size = core_tsne::fft_size(grid.n_nodes);
  if (size <= params_.largest_device_fft) {
    TL_TRY(convolve_on_device(grid, size));
  } else {
    const std::size_t node_values = 4 * grid.n_nodes * grid.n_nodes;
    const std::vector<float> potentials =
        core_tsne::convolve_charges(grid, std::span(static_cast<const float*>(charges_->contents()), node_values));
    std::memcpy(potentials_->contents(), potentials.data(), node_values * sizeof(float));
    // Resets the recorded device size, so the next device convolution rebuilds its buffers,
    // twiddles and spectrum.
    fft_size_ = 0;
  }
  lap(kConvolve);
  // Records the FFT size whichever side did the convolution.
  last_fft_size_ = size;

  TL_TRY(run(context_->queue(), kPipelineNames[kGatherPass], [&](metal::ComputeCommandEncoder& encoder) {
    encoder.set_pipeline(pipelines_[kGatherPass]);
    encoder.set_buffer(layout_, 0, 0);
    encoder.set_buffer(boxes_, 0, 1);
    encoder.set_buffer(weights_, 0, 2);
    encoder.set_buffer(potentials_, 0, 3);
    encoder.set_buffer(phi_, 0, 4);
    encoder.set_buffer(zterms_, 0, 5);
    set_value(encoder, narrow(grid.n_nodes), 6);
    set_value(encoder, n_cells, 7);
    const auto [groups, width] = per_cell_grid(*pipelines_[kGatherPass], n);
    encoder.dispatch_threadgroups(groups, width);
  }));
  // z is the double sum of the z-terms minus the cell count, then floored. A sum of 1500 for 1000
  // cells gives z = 500. A result of 0 or below becomes kMinNormaliser.
  const double z = std::max(chunked_sum(*zterms_, n) - static_cast<double>(n), kMinNormaliser);
  const auto normaliser = static_cast<float>(z);
  lap(kGather);

  // The attraction's failure surfaces only here, after the repulsion. Setting waited stops Finish
  // from waiting a second time.
  attraction->wait_until_completed();
  finish.waited = true;
  TL_TRY(context::completion(*attraction, kPipelineNames[kAttraction]));
  lap(kAttractionWait);

  std::optional<double> kl;
  const bool compute_kl = request.kl == KlReport::Compute;
  // KL runs only when requested, and is otherwise left empty.
  if (compute_kl) {
    TL_TRY(run(context_->queue(), kPipelineNames[kKlPass], [&](metal::ComputeCommandEncoder& encoder) {
      encoder.set_pipeline(pipelines_[kKlPass]);
      bind_affinities(encoder);
      encoder.set_buffer(kl_shares_, 0, 4);
      set_value(encoder, request.exaggeration, 5);
      set_value(encoder, normaliser, 6);
      set_value(encoder, n_cells, 7);
      encoder.dispatch_threadgroups(cell_groups, kGroupWidth);
    }));
    kl = chunked_sum(*kl_shares_, n);
    lap(kKl);
  }

  // The floor for gains, passed to the update pass.
  const float min_gain = 0.01f;
  TL_TRY(run(context_->queue(), kPipelineNames[kUpdatePass], [&](metal::ComputeCommandEncoder& encoder) {
    encoder.set_pipeline(pipelines_[kUpdatePass]);
    encoder.set_buffer(layout_, 0, 0);
    encoder.set_buffer(step_, 0, 1);
    encoder.set_buffer(gains_, 0, 2);
    encoder.set_buffer(attraction_, 0, 3);
    encoder.set_buffer(phi_, 0, 4);
    encoder.set_buffer(norm_shares_, 0, 5);
    set_value(encoder, normaliser, 6);
    set_value(encoder, request.momentum, 7);
    set_value(encoder, request.learning_rate, 8);
    set_value(encoder, min_gain, 9);
    set_value(encoder, n_cells, 10);
    const auto [groups, width] = per_cell_grid(*pipelines_[kUpdatePass], n);
    encoder.dispatch_threadgroups(groups, width);
  }));
  // norm_shares_ is summed only on KL steps. Other steps report infinity as the squared norm.
  const double squared_norm = compute_kl ? chunked_sum(*norm_shares_, n) : std::numeric_limits<double>::infinity();
  lap(kUpdate);
  return std::optional<StepResult>(StepResult{squared_norm, kl});
}

}  // namespace tessaloom_gpu::kernels::tsne_fft_gpu

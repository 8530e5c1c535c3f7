// The Metal engine of FFT-accelerated t-SNE, behind the engine interface of the FFT driver
// (core/tsne/fft_interfaces.hpp): the driver's schedule runs unchanged over it.
//
// The layout, step vector, gains and every per-cell and per-node array live in shared buffers; the
// passes of an iteration run as the kernels of tsne_fft_shaders.hpp. The attraction runs on a queue
// of its own while the CPU finds the grid and the repulsion passes run on the context's queue. The
// CPU also sorts the cells by box, computes the kernel spectrum, adds the 64-bit sums in fixed
// chunks, and convolves grids whose FFT would exceed 2048 x 2048.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "core/base/error.hpp"
#include "core/tsne/fft_interfaces.hpp"
#include "core/tsne/interpolation_grid.hpp"
#include "gpu/context.hpp"

namespace tessaloom_gpu::kernels::tsne_fft_gpu {

using tessaloom_core::Error;
using tessaloom_core::Result;
using tessaloom_core::Status;
using tessaloom_core::tsne::Engine;
using tessaloom_core::tsne::KlReport;
using tessaloom_core::tsne::SparseAffinities;
using tessaloom_core::tsne::StepRequest;
using tessaloom_core::tsne::StepResult;
using tessaloom_core::tsne::StepStart;

// The largest FFT done on the device; larger grids are convolved on the CPU.
inline constexpr std::size_t kLargestDeviceFft = 2048;

struct GpuEngineParams {
  std::size_t largest_device_fft = kLargestDeviceFft;  // FFT sizes above this are convolved on the CPU
};

// The engine factory over `context`, which must outlive every engine it builds. The inputs are
// released on failure.
tessaloom_core::tsne::EngineFactory gpu_engine(context::MetalContext& context);

// The 64-bit sum of the first `count` floats of a buffer: chunks of 8192 summed in order (in
// parallel across chunks), the chunk sums added in chunk order.
double chunked_sum(const metal::Buffer& buffer, std::size_t count);

// The cells sorted by box (box = n_boxes bx + by, from `boxes`, two per cell), ascending cell index
// within a box, and the first position of every box (n_boxes^2 + 1 values), counted in `chunks`
// chunks of cells. The result does not depend on the chunk count.
void sort_by_box(std::span<const std::uint32_t> boxes, std::size_t n_boxes, std::size_t chunks,
                 std::span<std::uint32_t> offsets, std::span<std::uint32_t> order);

class GpuEngine final : public Engine {
 public:
  // Refuses affinities without a row per cell (Shape "affinities for {n} cells" / "{rows} rows") and
  // more cells or entries than 32-bit offsets hold, then compiles the pipelines on `context` (which
  // must outlive the engine) and makes the buffers.
  static Result<std::unique_ptr<GpuEngine>> create(context::MetalContext& context, std::vector<float> layout,
                                                   SparseAffinities affinities, GpuEngineParams params = {});
  // Writes the timing line to standard error when TESSALOOM_PROFILE was set at creation.
  ~GpuEngine() override;

  // Nothing when the layout has no grid (a coordinate not finite, or a span beyond the largest grid)
  // or when a pass failed on the device; failure() then tells the device's error.
  std::optional<StepResult> step(const StepRequest& request) override;
  std::vector<float> layout() const override;
  std::optional<Error> failure() const override { return failure_; }

  // The FFT size of the latest step's convolution (for the tests of the CPU fallback).
  std::size_t last_fft_size() const { return last_fft_size_; }

 private:
  enum Timer : std::size_t { kPlacement, kSort, kSpread, kConvolve, kGather, kAttractionWait, kKl, kUpdate, kTimers };
  using Pipeline = std::shared_ptr<metal::ComputePipelineState>;
  using BufferRef = std::shared_ptr<metal::Buffer>;

  GpuEngine(context::MetalContext& context, GpuEngineParams params) : context_(&context), params_(params) {}

  // Nothing when the layout has no grid.
  Result<std::optional<StepResult>> step_inner(const StepRequest& request);
  Status convolve_on_device(const tessaloom_core::tsne::Grid& grid, std::size_t size);
  Status resize_grid_buffers(const tessaloom_core::tsne::Grid& grid);
  Result<BufferRef> buffer(std::size_t bytes, const void* contents = nullptr);
  void lap(Timer timer);

  context::MetalContext* context_;  // the caller's
  GpuEngineParams params_;
  std::shared_ptr<metal::CommandQueue> attraction_queue_;
  // In the order of tsne_fft_gpu.cpp's kPipelineNames.
  std::array<Pipeline, 11> pipelines_{};
  std::size_t n_cells_ = 0;

  bool profiling_ = false;
  std::array<double, kTimers> timers_{};
  tessaloom_core::tsne::Clock::time_point mark_{};

  std::size_t n_nodes_ = 0;
  std::size_t n_boxes_ = 0;
  std::size_t fft_size_ = 0;       // of the device FFT's buffers
  std::size_t last_fft_size_ = 0;  // of the latest convolution
  std::optional<std::pair<std::size_t, std::uint32_t>> spectrum_key_;
  std::optional<Error> failure_;

  BufferRef layout_, step_, gains_, attraction_, kl_shares_, norm_shares_;
  BufferRef indptr_, indices_, values_;
  BufferRef boxes_, weights_, order_, offsets_, charges_, potentials_, phi_, zterms_;
  BufferRef re_, im_, kernel_, twiddle_re_, twiddle_im_;
};

}  // namespace tessaloom_gpu::kernels::tsne_fft_gpu

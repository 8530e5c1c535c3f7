/*
 * Routes each operation that has its own GPU kernel either to that kernel or to a host fallback,
 * taking one MetalContext per thread and kernel family from a ContextSource. ThreadContexts,
 * reached through thread_contexts(), keeps a thread_local array of ThreadContextSlot, one per
 * KernelFamily; each slot calls MetalContext::create once and keeps either the context or its
 * absence. A route asks for a context only on a Metal device, and for kNN and t-SNE only when the
 * request fits the kernel. A null context sends kNN, rendering and t-SNE to the core engines and
 * makes UMAP fail with NoGpu; rendering also falls back when the GPU kernel itself fails.
 */
#include "gpu/routing.hpp"

#include <array>
#include <memory>
#include <utility>

#include "core/tsne/fft_driver.hpp"
#include "core/tsne/tsne.hpp"
#include "gpu/kernels/knn/knn.hpp"
#include "gpu/kernels/raster/render_points.hpp"
#include "gpu/kernels/tsne/tsne_fft_gpu.hpp"
#include "gpu/kernels/umap/umap_sgd.hpp"

namespace tessaloom_gpu::routing {

namespace core = tessaloom_core;
using context::MetalContext;

namespace {

// A thread's context for one family: made on the first request; when refused, null from then on.
// Needs no lock: only the owning thread reaches its slot.
class ThreadContextSlot {
 public:
  // Creation is tried at most once per slot: tried_ is set before the call, so a refused creation
  // is never repeated and every later call returns null.
  MetalContext* get() {
    if (!tried_) {
      tried_ = true;
      auto created = MetalContext::create();
      // Only a successful creation is kept; on refusal the error is dropped and context_ stays
      // null.
      if (created) context_ = std::move(created).value();
    }
    return context_.get();
  }

 private:
  bool tried_ = false;
  std::unique_ptr<MetalContext> context_;  // null when creation was refused
};

class ThreadContexts final : public ContextSource {
 public:
  // The array is thread_local inside this function, so each thread gets its own four slots, built
  // on its first call and destroyed with the thread; the shared ThreadContexts object itself holds
  // no state.
  MetalContext* context(KernelFamily family) override {
    // Released when the thread ends.
    thread_local std::array<ThreadContextSlot, kKernelFamilies> slots;
    // The enumerator's value indexes the slot, so KernelFamily must count 0 to 3 to stay within
    // kKernelFamilies.
    return slots[static_cast<std::size_t>(family)].get();
  }
};

}  // namespace

ContextSource& thread_contexts() {
  // A function-local static, built on first use and shared by all threads.
  static ThreadContexts contexts;
  return contexts;
}

Result<KnnGraph> KnnInPlace::run(ArrayView2<float> embedding, std::size_t k) const {
  // context_ points at the context chosen in knn_in_place, so that context must outlive this
  // object.
  return kernels::knn::knn_metal_tiled_view(*context_, embedding, k);
}

std::optional<KnnInPlace> knn_in_place(const Device& device, std::size_t dimensions, std::size_t k,
                                       ContextSource& contexts) {
  // A dimension or k above the tiled kernel's limits yields none before any context is requested,
  // so an out-of-limit call never creates one.
  if (!device.is_metal() || dimensions > kernels::knn::kTiledMaxDimensions || k > kernels::knn::kTiledMaxK) {
    return std::nullopt;
  }
  MetalContext* context = contexts.context(KernelFamily::Knn);
  // A refused context also yields none, and the caller then copies the embedding and goes through
  // knn.
  if (context == nullptr) return std::nullopt;
  return KnnInPlace(*context);
}

Result<KnnGraph> knn(const Array2<float>& embedding, std::size_t k, const Device& device, ContextSource& contexts) {
  if (device.is_metal()) {
    if (MetalContext* context = contexts.context(KernelFamily::Knn)) {
      // The Metal kernel's result, success or error, is returned as it is; only a missing context
      // leads to the fallback.
      return kernels::knn::knn_metal(*context, embedding, k);
    }
  }
  // Reached on a non-Metal device or without a context; the core engine gets the same device.
  return core::neighbors::knn(embedding.view(), k, device);
}

Result<std::vector<std::uint8_t>> render_points(std::span<const float> xy, std::span<const std::uint32_t> rgba,
                                                const core::raster::RenderParams& params, const Device& device,
                                                ContextSource& contexts) {
  if (device.is_metal()) {
    if (MetalContext* context = contexts.context(KernelFamily::Render)) {
      auto drawn = kernels::raster::render_points(*context, xy, rgba, params);
      // A failed GPU render is discarded and the CPU rasteriser runs instead, so its checks decide
      // which error bad input gets.
      if (drawn) return drawn;
    }
  }
  return core::raster::render_points(xy, rgba, params);
}

Result<Array2<float>> tsne(ArrayView2<float> embedding, const core::tsne::TsneParams& params, const Device& device,
                           ContextSource& contexts) {
  // When runs_exact chooses the exact method for this method and row count, t-SNE stays on the
  // host; only the FFT form uses the GPU engine.
  if (device.is_metal() && !core::tsne::runs_exact(params.method, embedding.rows())) {
    if (MetalContext* context = contexts.context(KernelFamily::Tsne)) {
      // validate runs before the GPU engine is built and the driver starts, so bad input returns
      // its error here.
      TL_TRY(core::tsne::validate(embedding, params));
      return core::tsne::tsne_fft_with(embedding, params, kernels::tsne_fft_gpu::gpu_engine(*context));
    }
  }
  return core::tsne::tsne(embedding, params, device);
}

Result<Array2<float>> umap_metal(const core::sparse::CsrMatrix& graph, const core::umap::UmapParams& params,
                                 ContextSource& contexts) {
  // The layout problem and its checks come first, so a bad graph or bad parameters are reported
  // even without a context.
  TL_TRY_ASSIGN(core::umap::LayoutProblem problem, core::umap::layout_problem(graph, params));
  MetalContext* context = contexts.context(KernelFamily::Umap);
  if (context == nullptr) return core::Error::no_gpu();
  const auto dim = static_cast<std::size_t>(params.n_components);
  // umap_optimize works on problem.layout, which is then returned, driven by the head and tail
  // edge lists and each edge's epochs_per_sample.
  TL_TRY(kernels::umap_sgd::umap_optimize(*context, problem.layout, dim, problem.head, problem.tail,
                                          problem.epochs_per_sample, params));
  // A non-finite coordinate after the optimiser becomes an error instead of a returned layout.
  TL_TRY(core::umap::check_finite_layout(problem.layout, params.n_epochs));
  // The flat layout is moved into n_vertices rows of dim columns.
  return Array2<float>(std::move(problem.layout), static_cast<std::size_t>(problem.n_vertices), dim);
}

}  // namespace tessaloom_gpu::routing

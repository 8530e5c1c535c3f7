// The one route between the CPU and the own GPU kernels. Each function with own kernels (kNN, point
// rendering, FFT t-SNE, the UMAP optimiser) takes the resolved device and decides here where its
// work runs and what happens without a Metal context.
//
// Context policy: one context per calling thread and per kernel family, made on the thread's first
// GPU call of that family and kept for the thread's life, so each thread compiles a family's
// pipelines once. A refused creation (no device, or TESSALOOM_DEVICE=cpu) is remembered: the thread
// keeps to the family's fallback for the rest of its life. The contexts come from a ContextSource,
// the calling thread's slots unless another source is given.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/base/array.hpp"
#include "core/base/error.hpp"
#include "core/neighbors/exact_knn.hpp"
#include "core/raster/render_points.hpp"
#include "core/sparse/csr_matrix.hpp"
#include "core/tensor/device.hpp"
#include "core/tsne/params.hpp"
#include "core/umap/layout_problem.hpp"
#include "gpu/context.hpp"

namespace tessaloom_gpu::routing {

using tessaloom_core::Array2;
using tessaloom_core::ArrayView2;
using tessaloom_core::Result;
using tessaloom_core::neighbors::KnnGraph;
using tessaloom_core::tensor::Device;

// The families of own kernels; each has a context of its own on every thread.
enum class KernelFamily : std::uint8_t { Knn, Render, Tsne, Umap };
inline constexpr std::size_t kKernelFamilies = 4;

// Where the routes take their contexts from.
class ContextSource {
 public:
  virtual ~ContextSource() = default;
  // The context of `family`, or null when there is none.
  virtual context::MetalContext* context(KernelFamily family) = 0;
};

// The calling thread's contexts, one per family, under the policy above.
ContextSource& thread_contexts();

// kNN reading the caller's embedding in place: the decision, holding the context the tiled kernel
// runs on.
class KnnInPlace {
 public:
  // The tiled kernel (or the SIMD-group kernel on request) on a view of the caller's array, with
  // the tiled kernel's own checks.
  Result<KnnGraph> run(ArrayView2<float> embedding, std::size_t k) const;

 private:
  friend std::optional<KnnInPlace> knn_in_place(const Device&, std::size_t, std::size_t, ContextSource&);
  explicit KnnInPlace(context::MetalContext& context) : context_(&context) {}
  context::MetalContext* context_;
};

// Whether kNN reads a C-contiguous embedding of `dimensions` columns in place: on a Metal device,
// within the tiled kernel's limits (128 dimensions, k up to 64), when the thread has a context.
// Otherwise the caller copies the embedding and calls `knn`.
std::optional<KnnInPlace> knn_in_place(const Device& device, std::size_t dimensions, std::size_t k,
                                       ContextSource& contexts = thread_contexts());

// kNN of an owned embedding: on a Metal device the own kernels when the thread has a context, else
// the tensor engine on that device; on the CPU the CPU engine. A kernel failure is returned, never
// retried elsewhere.
Result<KnnGraph> knn(const Array2<float>& embedding, std::size_t k, const Device& device,
                     ContextSource& contexts = thread_contexts());

// The GPU renderer on a Metal device when the thread has a context; the CPU rasteriser otherwise
// and whenever the GPU renderer fails, whose checks then report bad input.
Result<std::vector<std::uint8_t>> render_points(std::span<const float> xy, std::span<const std::uint32_t> rgba,
                                                const tessaloom_core::raster::RenderParams& params,
                                                const Device& device, ContextSource& contexts = thread_contexts());

// t-SNE: the FFT driver over the GPU engine on a Metal device, for the FFT formulation, when the
// thread has a context (after the checks of every route); the host's t-SNE otherwise.
Result<Array2<float>> tsne(ArrayView2<float> embedding, const tessaloom_core::tsne::TsneParams& params,
                           const Device& device, ContextSource& contexts = thread_contexts());

// UMAP with the GPU optimiser: the layout problem and its checks, then NoGpu when the thread has no
// context (there is no CPU fallback), the optimiser, and the check that the layout stayed finite.
Result<Array2<float>> umap_metal(const tessaloom_core::sparse::CsrMatrix& graph,
                                 const tessaloom_core::umap::UmapParams& params,
                                 ContextSource& contexts = thread_contexts());

}  // namespace tessaloom_gpu::routing

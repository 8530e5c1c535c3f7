// The host checks of the GPU optimiser. The kernel itself is not part of this build: no MetalContext
// can be made on a machine without a Metal device, so umap_metal never gets past its context here;
// the entry point holds the place where the kernel's host code plugs in.
#include "gpu/kernels/umap/umap_sgd.hpp"

#include <string>

#include "core/umap/fit_ab.hpp"

namespace tessaloom_gpu::kernels::umap_sgd {

using tessaloom_core::Error;

Status umap_optimize(context::MetalContext&, std::span<float> embedding, std::size_t dim,
                     std::span<const std::uint32_t> head, std::span<const std::uint32_t> tail,
                     std::span<const float> epochs_per_sample, const UmapParams& params) {
  if (dim == 0 || dim > kMaxEmbeddingDim || embedding.size() % dim != 0) {
    return Error::shape("a row-major layout with 1..=" + std::to_string(kMaxEmbeddingDim) + " columns",
                        std::to_string(embedding.size()) + " values in " + std::to_string(dim) + " columns");
  }
  if (head.size() != tail.size() || head.size() != epochs_per_sample.size()) {
    return Error::shape("head, tail and epochs_per_sample of equal length", std::to_string(head.size()) + ", " +
                                                                                std::to_string(tail.size()) + ", " +
                                                                                std::to_string(epochs_per_sample.size()));
  }
  if (head.empty()) return {};
  const std::size_t n_vertices = embedding.size() / dim;
  for (std::size_t e = 0; e < head.size(); ++e) {
    if (head[e] >= n_vertices || tail[e] >= n_vertices) {
      return Error::shape("edge endpoints below " + std::to_string(n_vertices), "an endpoint outside the embedding");
    }
  }
  if (params.n_epochs == 0) return {};
  TL_TRY(tessaloom_core::umap::fit_ab_params(params.min_dist, params.spread));
  return Error::kernel("umap_sgd_epoch", "this build does not include the UMAP kernel");
}

}  // namespace tessaloom_gpu::kernels::umap_sgd

#include "gpu/kernels/tsne/tsne_fft_gpu.hpp"

#include <string>
#include <utility>

#include "gpu/context.hpp"

namespace tessaloom_gpu::kernels::tsne_fft_gpu {

using tessaloom_core::Error;

Result<std::unique_ptr<Engine>> gpu_engine(std::vector<float> layout, SparseAffinities affinities) {
  auto context = context::MetalContext::create();
  if (!context) return std::move(context).error();
  const std::size_t n = layout.size() / 2;
  if (affinities.indptr.size() != n + 1) {
    const std::size_t rows = affinities.indptr.empty() ? 0 : affinities.indptr.size() - 1;
    return Error::shape("affinities for " + std::to_string(n) + " cells", std::to_string(rows) + " rows");
  }
  // The first of the engine's pipelines; this build carries no t-SNE shader source.
  return Error::kernel("tsne_fft_attraction", "the t-SNE Metal kernels are not part of this build");
}

}  // namespace tessaloom_gpu::kernels::tsne_fft_gpu

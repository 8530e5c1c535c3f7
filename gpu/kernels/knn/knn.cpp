// The kernels themselves are not part of this build. No MetalContext can be made on a machine
// without a Metal device, so the knn binding never reaches these entry points here; they hold the
// place where the kernel host code plugs in.
#include "gpu/kernels/knn/knn.hpp"

#include <string_view>

namespace tessaloom_gpu::kernels::knn {

namespace {

Error not_built(std::string_view kernel) {
  return Error::kernel(kernel, "this build does not include the k-nearest-neighbour kernels");
}

}  // namespace

Result<KnnGraph> knn_metal(context::MetalContext&, const Array2<float>&, std::size_t) {
  return not_built("knn_tiled");
}

Result<KnnGraph> knn_metal_tiled_view(context::MetalContext&, ArrayView2<float>, std::size_t) {
  return not_built("knn_tiled");
}

}  // namespace tessaloom_gpu::kernels::knn

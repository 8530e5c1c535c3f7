// The host checks of the GPU renderer. The render pipeline itself is not part of this build: no
// MetalContext can be made on a machine without a Metal device, so render_points always draws on
// the CPU here; the entry point holds the place where the pipeline's host code plugs in.
#include "gpu/kernels/raster/render_points.hpp"

namespace tessaloom_gpu::kernels::raster {

using tessaloom_core::Error;

Result<std::vector<std::uint8_t>> render_points(context::MetalContext&, std::span<const float> xy,
                                                std::span<const std::uint32_t> rgba, const RenderParams& params) {
  TL_TRY(tessaloom_core::raster::check_render_inputs(xy.size(), rgba.size(), params));
  return Error::kernel("point_vertex", "this build does not include the point renderer");
}

}  // namespace tessaloom_gpu::kernels::raster

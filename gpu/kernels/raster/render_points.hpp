// The point renderer on the GPU: every point one sprite of a single draw call into an RGBA8 texture,
// blended in draw order, the same picture as the CPU rasteriser up to 8-bit rounding of each blend.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "core/base/error.hpp"
#include "core/raster/render_points.hpp"
#include "gpu/context.hpp"

namespace tessaloom_gpu::kernels::raster {

using tessaloom_core::Result;
using tessaloom_core::raster::RenderParams;

// width x height x 4 bytes, rows from the top. The CPU rasteriser's two checks come first, in its
// order; any failure after them is a Kernel error, on which callers fall back to the CPU. The
// render pipeline is built once per thread and context and kept for the thread's later renders.
Result<std::vector<std::uint8_t>> render_points(context::MetalContext& context, std::span<const float> xy,
                                                std::span<const std::uint32_t> rgba, const RenderParams& params);

}  // namespace tessaloom_gpu::kernels::raster

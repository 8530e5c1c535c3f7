// Rendering of a 2-D point cloud to an RGBA image, 8 bits per channel, on the CPU.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "core/base/error.hpp"

namespace tessaloom_core::raster {

struct RenderParams {
  float x_min = 0.0f;            // data x mapped onto the left edge of the image
  float x_max = 1.0f;            // data x mapped onto the right edge
  float y_min = 0.0f;            // data y mapped onto the bottom edge
  float y_max = 1.0f;            // data y mapped onto the top edge (row 0)
  std::uint64_t width = 0;       // image width in pixels, at least 1
  std::uint64_t height = 0;      // image height in pixels, at least 1
  float point_size = 1.0f;       // disc diameter in pixels; 1 and below draw a one-pixel disc
  std::uint32_t background = 0;  // background colour, 0xRRGGBBAA
};

// The checks every renderer makes first, in order: one colour per (x, y) pair of xy, a non-empty
// image.
Status check_render_inputs(std::size_t xy_length, std::size_t rgba_length, const RenderParams& params);

// Draws point i at (xy[2i], xy[2i + 1]) in colour rgba[i] (0xRRGGBBAA) as an anti-aliased disc over
// the background, later points over earlier ones. Returns width x height x 4 bytes, rows from the top,
// each pixel red, green, blue, alpha. Checks, in order: one colour per (x, y) pair, a non-empty image.
Result<std::vector<std::uint8_t>> render_points(std::span<const float> xy, std::span<const std::uint32_t> rgba,
                                                const RenderParams& params);

}  // namespace tessaloom_core::raster

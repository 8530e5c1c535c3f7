// Point rasterisation with straight-alpha "over" compositing on a float canvas.
//
// A point at data (x, y) sits at pixel coordinates u = sx (x - x_min) to the right of the left edge
// and v = sy (y_max - y) below the top edge. Its disc of radius r = max(point_size / 2, 1/2) covers a
// pixel whose centre lies at distance d by clamp(r + 1/2 - d, 0, 1): full inside r - 1/2, falling
// linearly to nothing at r + 1/2, an anti-aliased edge one pixel wide. With a = point alpha x cover,
// every channel becomes source a + pixel (1 - a) (the source alpha being 1), and the float canvas is
// rounded to bytes once at the end.
//
// The image is cut into bands of rows drawn concurrently; each band draws every point that reaches
// it, in input order, so each pixel sees the same blends in the same order as one pass would, and
// the bytes do not depend on the split.
#include "core/raster/render_points.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "core/base/checked.hpp"
#include "core/base/memory.hpp"
#include "core/base/parallel.hpp"

namespace tessaloom_core::raster {

namespace {

constexpr std::int64_t kMaxI64 = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMinI64 = std::numeric_limits<std::int64_t>::min();

// Window arithmetic saturates: a huge disc covers the whole image instead of wrapping around.
std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
  std::int64_t out;
  if (__builtin_add_overflow(a, b, &out)) return b > 0 ? kMaxI64 : kMinI64;
  return out;
}
std::int64_t saturating_sub(std::int64_t a, std::int64_t b) {
  std::int64_t out;
  if (__builtin_sub_overflow(a, b, &out)) return b > 0 ? kMinI64 : kMaxI64;
  return out;
}

// NaN gives 0: a disc of infinite radius seen from an infinite distance covers nothing.
float clamp_unit(float value) {
  if (!(value > 0.0f)) return 0.0f;
  if (value > 1.0f) return 1.0f;
  return value;
}

float channel(std::uint32_t colour, int shift) { return static_cast<float>((colour >> shift) & 0xFFu) / 255.0f; }

// A pixel range [begin, end) along one axis of length `extent` around the floored position `at`.
struct Span {
  std::int64_t begin;
  std::int64_t end;
};
Span window(float position, std::int64_t reach_pixels, std::int64_t extent) {
  const std::int64_t at = checked::saturating_cast<std::int64_t>(std::floor(position));
  return {std::max<std::int64_t>(saturating_sub(at, saturating_add(reach_pixels, 1)), 0),
          std::min<std::int64_t>(extent, saturating_add(at, saturating_add(reach_pixels, 2)))};
}

struct Mapping {
  float sx, sy;        // pixels per data unit
  float radius_reach;  // r + 1/2: where coverage reaches 0
  std::int64_t c;      // ceil(r)
};

// Rows [row_begin, row_end) of the canvas, every point in order.
void draw_band(std::span<const float> xy, std::span<const std::uint32_t> rgba, const RenderParams& p,
               const Mapping& m, std::int64_t row_begin, std::int64_t row_end, float* canvas) {
  const auto width = static_cast<std::int64_t>(p.width);
  const auto height = static_cast<std::int64_t>(p.height);
  for (std::size_t i = 0; i < rgba.size(); ++i) {
    const std::uint32_t colour = rgba[i];
    const float alpha = channel(colour, 0);
    if (alpha <= 0.0f) continue;
    const float u = m.sx * (xy[2 * i] - p.x_min);
    const float v = m.sy * (p.y_max - xy[2 * i + 1]);
    if (!std::isfinite(u) || !std::isfinite(v)) continue;
    const Span rows = window(v, m.c, height);
    const std::int64_t first_row = std::max(rows.begin, row_begin);
    const std::int64_t last_row = std::min(rows.end, row_end);
    if (first_row >= last_row) continue;
    const Span cols = window(u, m.c, width);
    if (cols.begin >= cols.end) continue;

    const float source[4] = {channel(colour, 24), channel(colour, 16), channel(colour, 8), 1.0f};
    for (std::int64_t y = first_row; y < last_row; ++y) {
      const float dy = (static_cast<float>(y) + 0.5f) - v;
      float* pixel = canvas + (static_cast<std::size_t>(y) * p.width + static_cast<std::size_t>(cols.begin)) * 4;
      for (std::int64_t x = cols.begin; x < cols.end; ++x, pixel += 4) {
        const float dx = (static_cast<float>(x) + 0.5f) - u;
        const float distance = std::sqrt(dy * dy + dx * dx);
        const float a = alpha * clamp_unit(m.radius_reach - distance);
        if (a <= 0.0f) continue;
        const float keep = 1.0f - a;
        for (int ch = 0; ch < 4; ++ch) pixel[ch] = source[ch] * a + pixel[ch] * keep;
      }
    }
  }
}

std::uint8_t to_byte(float value) {
  const auto scaled = checked::saturating_cast<std::uint32_t>(clamp_unit(value) * 255.0f + 0.5f);
  return static_cast<std::uint8_t>(std::min<std::uint32_t>(255, scaled));
}

// Rows per band: a few bands per pool thread, so clustered points still spread over the cores.
constexpr std::size_t kBandsPerThread = 4;
constexpr std::size_t kMinBandRows = 8;

}  // namespace

Status check_render_inputs(std::size_t xy_length, std::size_t rgba_length, const RenderParams& params) {
  const std::size_t n = xy_length / 2;
  if (rgba_length != n) {
    return Error::shape("one colour per point (" + std::to_string(n) + ")", std::to_string(rgba_length) + " colours");
  }
  if (params.width == 0 || params.height == 0) return Error::invalid_parameter("image size", "at least 1 x 1", "0");
  return {};
}

Result<std::vector<std::uint8_t>> render_points(std::span<const float> xy, std::span<const std::uint32_t> rgba,
                                                const RenderParams& params) {
  TL_TRY(check_render_inputs(xy.size(), rgba.size(), params));
  const std::size_t n = rgba.size();
  // Four floats per pixel on the canvas; an impossible size is an allocation failure.
  const std::size_t pixels = checked::alloc_size(params.width, params.height);
  const std::size_t channels = checked::alloc_size(pixels, 4);
  (void)checked::alloc_size(channels, sizeof(float));

  std::vector<float> canvas = memory::zeroed_vector<float>(channels);
  if (params.background != 0) {
    const float fill[4] = {channel(params.background, 24), channel(params.background, 16),
                           channel(params.background, 8), channel(params.background, 0)};
    parallel::for_ranges(pixels, std::size_t{1} << 16, [&](std::size_t begin, std::size_t end) {
      for (std::size_t px = begin; px < end; ++px) std::copy(fill, fill + 4, canvas.data() + px * 4);
    });
  }

  if (n > 0) {
    const float radius = std::fmax(params.point_size * 0.5f, 0.5f);  // a NaN size draws the smallest disc
    const float range_x = std::fmax(params.x_max - params.x_min, 1e-12f);  // a NaN range as 1e-12
    const float range_y = std::fmax(params.y_max - params.y_min, 1e-12f);
    const Mapping mapping{static_cast<float>(params.width) / range_x, static_cast<float>(params.height) / range_y,
                          radius + 0.5f, checked::saturating_cast<std::int64_t>(std::ceil(radius))};
    const std::vector<parallel::Range> bands =
        parallel::chunks(static_cast<std::size_t>(params.height),
                         std::max(kMinBandRows, static_cast<std::size_t>(params.height) /
                                                    (kBandsPerThread * parallel::thread_count())));
    parallel::for_each_index(bands.size(), [&](std::size_t b) {
      draw_band(xy.first(2 * n), rgba, params, mapping, static_cast<std::int64_t>(bands[b].begin),
                static_cast<std::int64_t>(bands[b].end), canvas.data());
    });
  }

  std::vector<std::uint8_t> image(channels);
  parallel::for_ranges(channels, std::size_t{1} << 18, [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) image[i] = to_byte(canvas[i]);
  });
  return image;
}

}  // namespace tessaloom_core::raster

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
#include <optional>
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
  // A squared distance at or beyond this has sqrt(.) >= reach, so no coverage: the bound sits a few
  // float ulps above reach^2 (in doubles), so that the rounded square root cannot fall below reach.
  double uncovered_from;
};

// A point as drawn: its position in pixels, its colour, and its window clipped to the image.
struct Placed {
  float u, v;
  std::uint32_t colour;
  Span rows, cols;
};

// The window of a point at pixel position (u, v), or nothing when it is off the image.
std::optional<Placed> place_at(float u, float v, std::uint32_t colour, const RenderParams& p, const Mapping& m) {
  const Span rows = window(v, m.c, static_cast<std::int64_t>(p.height));
  const Span cols = window(u, m.c, static_cast<std::int64_t>(p.width));
  if (rows.begin >= rows.end || cols.begin >= cols.end) return std::nullopt;
  return Placed{u, v, colour, rows, cols};
}

// Point i placed on the image, or nothing when it cannot be drawn (transparent, not finite, or its
// window off the image).
std::optional<Placed> place(std::span<const float> xy, std::span<const std::uint32_t> rgba, const RenderParams& p,
                            const Mapping& m, std::size_t i) {
  if ((rgba[i] & 0xFFu) == 0) return std::nullopt;
  const float u = m.sx * (xy[2 * i] - p.x_min);
  const float v = m.sy * (p.y_max - xy[2 * i + 1]);
  if (!std::isfinite(u) || !std::isfinite(v)) return std::nullopt;
  return place_at(u, v, rgba[i], p, m);
}

// A point in a band's list: what drawing it needs, read in sequence.
struct Listed {
  float u, v;
  std::uint32_t colour;
};

// Blends a placed point over rows [first_row, last_row) of its window. A row or column whose own
// squared offset already reaches m.uncovered_from holds no covered pixel (adding the other offset's
// square never lowers the rounded sum), so the loops run over the disc's bounding box only.
void draw_rows(const Placed& point, std::int64_t first_row, std::int64_t last_row, const RenderParams& p,
               const Mapping& m, float* canvas) {
  const std::uint32_t colour = point.colour;
  const float alpha = channel(colour, 0);
  auto offset = [](std::int64_t pixel, float centre) { return (static_cast<float>(pixel) + 0.5f) - centre; };
  auto beyond = [&](float d) { return static_cast<double>(d * d) >= m.uncovered_from; };
  std::int64_t col_begin = point.cols.begin;
  std::int64_t col_end = point.cols.end;
  while (col_begin < col_end && beyond(offset(col_begin, point.u))) ++col_begin;
  while (col_end > col_begin && beyond(offset(col_end - 1, point.u))) --col_end;

  const float source[4] = {channel(colour, 24), channel(colour, 16), channel(colour, 8), 1.0f};
  for (std::int64_t y = first_row; y < last_row; ++y) {
    const float dy = offset(y, point.v);
    if (beyond(dy)) continue;
    float* pixel = canvas + (static_cast<std::size_t>(y) * p.width + static_cast<std::size_t>(col_begin)) * 4;
    for (std::int64_t x = col_begin; x < col_end; ++x, pixel += 4) {
      const float dx = offset(x, point.u);
      const float squared = dy * dy + dx * dx;
      if (static_cast<double>(squared) >= m.uncovered_from) continue;
      const float distance = std::sqrt(squared);
      const float a = alpha * clamp_unit(m.radius_reach - distance);
      if (a <= 0.0f) continue;
      const float keep = 1.0f - a;
      for (int ch = 0; ch < 4; ++ch) pixel[ch] = source[ch] * a + pixel[ch] * keep;
    }
  }
}

// Points per task while they are sorted into bands.
constexpr std::size_t kPointChunk = std::size_t{1} << 16;

// Every drawable point, in input order, into the bands of `band_rows` rows its window reaches; each
// band then draws its own list, in that order, on the pool. Lists are built by counting per (chunk of
// points, band) first, so that each chunk writes its points into place without any lock.
void draw_points(std::span<const float> xy, std::span<const std::uint32_t> rgba, const RenderParams& p,
                 const Mapping& m, std::size_t band_rows, float* canvas) {
  const std::size_t n_bands = (static_cast<std::size_t>(p.height) + band_rows - 1) / band_rows;
  const std::vector<parallel::Range> point_chunks = parallel::chunks(rgba.size(), kPointChunk);
  auto band_span = [&](const Placed& point) {
    return parallel::Range{static_cast<std::size_t>(point.rows.begin) / band_rows,
                           (static_cast<std::size_t>(point.rows.end) - 1) / band_rows + 1};
  };

  // slot[c * n_bands + b]: first the count of chunk c's points in band b, then where they go.
  std::vector<std::size_t> slot(checked::alloc_size(point_chunks.size(), n_bands));
  parallel::for_each_index(point_chunks.size(), [&](std::size_t c) {
    std::size_t* counts = slot.data() + c * n_bands;
    for (std::size_t i = point_chunks[c].begin; i < point_chunks[c].end; ++i) {
      if (const auto point = place(xy, rgba, p, m, i)) {
        const parallel::Range bands = band_span(*point);
        for (std::size_t b = bands.begin; b < bands.end; ++b) ++counts[b];
      }
    }
  });
  // Band-major offsets: band b lists chunk 0's points, then chunk 1's, ..., each in input order.
  std::vector<std::size_t> band_start(n_bands + 1);
  std::size_t total = 0;
  for (std::size_t b = 0; b < n_bands; ++b) {
    band_start[b] = total;
    for (std::size_t c = 0; c < point_chunks.size(); ++c) {
      const std::size_t count = slot[c * n_bands + b];
      slot[c * n_bands + b] = total;
      total += count;
    }
  }
  band_start[n_bands] = total;

  std::vector<Listed> listed(total);
  parallel::for_each_index(point_chunks.size(), [&](std::size_t c) {
    std::size_t* next = slot.data() + c * n_bands;
    for (std::size_t i = point_chunks[c].begin; i < point_chunks[c].end; ++i) {
      if (const auto point = place(xy, rgba, p, m, i)) {
        const parallel::Range bands = band_span(*point);
        for (std::size_t b = bands.begin; b < bands.end; ++b) listed[next[b]++] = {point->u, point->v, point->colour};
      }
    }
  });

  parallel::for_each_index(n_bands, [&](std::size_t b) {
    const auto row_begin = static_cast<std::int64_t>(b * band_rows);
    const auto row_end = static_cast<std::int64_t>(std::min<std::size_t>((b + 1) * band_rows, p.height));
    for (std::size_t e = band_start[b]; e < band_start[b + 1]; ++e) {
      const Listed& entry = listed[e];
      const Placed point = *place_at(entry.u, entry.v, entry.colour, p, m);
      draw_rows(point, std::max(point.rows.begin, row_begin), std::min(point.rows.end, row_end), p, m, canvas);
    }
  });
}

std::uint8_t to_byte(float value) {
  const auto scaled = checked::saturating_cast<std::uint32_t>(clamp_unit(value) * 255.0f + 0.5f);
  return static_cast<std::uint8_t>(std::min<std::uint32_t>(255, scaled));
}

// Rows per band: a few bands per pool thread, so clustered points still spread over the cores.
constexpr std::size_t kBandsPerThread = 8;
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
    const float reach = radius + 0.5f;
    const Mapping mapping{static_cast<float>(params.width) / range_x, static_cast<float>(params.height) / range_y,
                          reach, checked::saturating_cast<std::int64_t>(std::ceil(radius)),
                          static_cast<double>(reach) * static_cast<double>(reach) * (1.0 + 0x1.0p-20)};
    const std::size_t band_rows =
        std::max(kMinBandRows, static_cast<std::size_t>(params.height) / (kBandsPerThread * parallel::thread_count()));
    draw_points(xy.first(2 * n), rgba, params, mapping, band_rows, canvas.data());
  }

  std::vector<std::uint8_t> image(channels);
  parallel::for_ranges(channels, std::size_t{1} << 18, [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) image[i] = to_byte(canvas[i]);
  });
  return image;
}

}  // namespace tessaloom_core::raster

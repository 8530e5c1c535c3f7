// The point renderer on the software device against the CPU rasteriser, its per-thread pipeline,
// and the fallback to the CPU on any GPU failure.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <thread>
#include <vector>

#include "core/raster/render_points.hpp"
#include "gpu/kernels/raster/render_points.hpp"
#include "gpu/routing.hpp"
#include "tests/cpp/gpu/gpu_test_support.hpp"

namespace raster = tessaloom_gpu::kernels::raster;
namespace routing = tessaloom_gpu::routing;
namespace raster_core = tessaloom_core::raster;
using gpu_test::failure;
using gpu_test::SoftwareContext;
using raster_core::RenderParams;

namespace {

// One scene for both renderers: `xy` holds x, y pairs, one per point, and `rgba` holds one packed
// colour per point. The byte checks in the first test read the red channel from the high byte and
// alpha from the low byte.
struct Scene {
  std::vector<float> xy;
  std::vector<std::uint32_t> rgba;
  RenderParams params;
};

// Points well inside the image (a sprite whose centre leaves the clip volume is not drawn at all,
// while the CPU draws the part of its disc that falls on the image).
Scene scene(std::size_t n, float point_size, unsigned seed) {
  // The seed fixes the scene, so the GPU and CPU renderers see the same points. The bounds map 2
  // units onto 80 pixels (40 per unit) and 1 unit onto 60 pixels (60 per unit). So x in [-0.8,
  // 0.8] leaves 8-pixel margins and y in [2.6, 3.4] leaves 6. Both exceed the 3.25-pixel radius of
  // the largest size the tests use, 6.5.
  std::mt19937 generator(seed);
  std::uniform_real_distribution<float> position(-0.8f, 0.8f);
  std::uniform_int_distribution<std::uint32_t> colour(0, 0xFFFFFFFFu);
  Scene s;
  for (std::size_t i = 0; i < n; ++i) {
    s.xy.push_back(position(generator));
    s.xy.push_back(position(generator) * 0.5f + 3.0f);
    // Setting bits in the low (alpha) byte makes every third point fully opaque and gives every
    // other point an alpha of at least 0x40, so both covering and blending occur.
    s.rgba.push_back(colour(generator) | (i % 3 == 0 ? 0xFFu : 0x40u));
  }
  s.params.x_min = -1.0f;
  s.params.x_max = 1.0f;
  s.params.y_min = 2.5f;
  s.params.y_max = 3.5f;
  s.params.width = 80;
  s.params.height = 60;
  s.params.point_size = point_size;
  s.params.background = 0x20406080u;
  return s;
}

// Whether the pixel's centre lies beyond every point's disc edge (r + 0.5 from its centre).
bool untouched(const Scene& s, std::size_t row, std::size_t col) {
  // Pixels per unit along each axis; the same mapping is used for the point centres below.
  const float sx = static_cast<float>(s.params.width) / (s.params.x_max - s.params.x_min);
  const float sy = static_cast<float>(s.params.height) / (s.params.y_max - s.params.y_min);
  // A disc's radius is at least half a pixel, and half a pixel more reaches the farthest pixel
  // centre it can touch. For example, size 1 gives a reach of 1.0 and size 6.5 gives 3.75. The
  // extra 0.01 below absorbs rounding at the boundary.
  const float reach = std::max(s.params.point_size * 0.5f, 0.5f) + 0.5f;
  for (std::size_t i = 0; i < s.rgba.size(); ++i) {
    const float u = sx * (s.xy[2 * i] - s.params.x_min);
    // v is measured down from y_max, so row 0 is the top of the image and matches the byte order
    // of the images.
    const float v = sy * (s.params.y_max - s.xy[2 * i + 1]);
    if (std::hypot(static_cast<float>(col) + 0.5f - u, static_cast<float>(row) + 0.5f - v) < reach + 0.01f) {
      return false;
    }
  }
  return true;
}

}  // namespace

TEST(RenderPoints, EqualsTheCpuRasteriserUpToEightBitBlends) {
  for (const float point_size : {1.0f, 3.0f, 6.5f}) {
    SoftwareContext gpu;
    // Seeds 10, 30 and 65, one scene per point size.
    const Scene s = scene(60, point_size, static_cast<unsigned>(point_size * 10));
    const auto image = raster::render_points(*gpu.context, s.xy, s.rgba, s.params);
    ASSERT_TRUE(image) << failure(image);
    const auto expected = raster_core::render_points(s.xy, s.rgba, s.params).value();
    ASSERT_EQ(image.value().size(), expected.size());
    std::size_t untouched_pixels = 0, differing = 0;
    for (std::size_t row = 0; row < s.params.height; ++row) {
      for (std::size_t col = 0; col < s.params.width; ++col) {
        // A pixel no disc can reach must equal the CPU byte exactly and hold the background, whose
        // bytes are taken from the high byte down.
        const bool clear = untouched(s, row, col);
        untouched_pixels += clear;
        for (std::size_t c = 0; c < 4; ++c) {
          const std::size_t at = (row * s.params.width + col) * 4 + c;
          const int gpu_byte = image.value()[at], cpu_byte = expected[at];
          if (clear) {
            ASSERT_EQ(gpu_byte, cpu_byte) << "untouched pixel " << row << ", " << col;
            ASSERT_EQ(gpu_byte, static_cast<int>((s.params.background >> (24 - 8 * c)) & 0xFFu));
          }
          // Touched pixels may differ by up to 4 per byte, which allows for the different rounding
          // of the two renderers' eight-bit blends.
          ASSERT_LE(std::abs(gpu_byte - cpu_byte), 4) << "size " << point_size << " pixel " << row << ", " << col;
          differing += gpu_byte != cpu_byte;
        }
      }
    }
    // Requiring more than 100 clear pixels keeps the exact background check from passing
    // vacuously. Requiring fewer than a tenth of the bytes to differ keeps the blend tolerance
    // from hiding a wholesale mismatch.
    EXPECT_GT(untouched_pixels, 100u);
    EXPECT_LT(differing, expected.size() / 10) << "size " << point_size;
    // Every buffer, texture and command object made for the render must be released once it
    // returns.
    EXPECT_EQ(gpu.device->live_objects(), 0u);
  }
}

TEST(RenderPoints, OpaqueLaterPointCoversAndInvisiblePointsLeaveNoTrace) {
  SoftwareContext gpu;
  RenderParams params;
  params.width = 9;
  params.height = 9;
  params.point_size = 5.0f;
  params.background = 0x000000FFu;
  // Five points: two at the same place (red, then green), one with a NaN x, one with an infinite
  // y, and a fully transparent one.
  const std::vector<float> xy{0.5f, 0.5f, 0.5f, 0.5f, NAN, 0.5f, 0.5f, INFINITY, 0.3f, 0.3f};
  const std::vector<std::uint32_t> rgba{0xFF0000FFu, 0x00FF00FFu, 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFF00u};
  const auto image = raster::render_points(*gpu.context, xy, rgba, params).value();
  // Byte offset of the pixel at row 4, column 4 of the 9 x 9 RGBA image.
  const std::size_t centre = (4 * 9 + 4) * 4;
  // The later opaque green point must fully replace the earlier red one at that pixel.
  EXPECT_EQ(image[centre + 0], 0);
  EXPECT_EQ(image[centre + 1], 255);
  EXPECT_EQ(image[centre + 2], 0);
  EXPECT_EQ(image[centre + 3], 255);
  // Exact equality with the CPU image shows that the non-finite and transparent points changed no
  // pixel on either side.
  EXPECT_EQ(image, raster_core::render_points(xy, rgba, params).value());
}

TEST(RenderPoints, ChecksFirstAndNoDrawWithoutPoints) {
  SoftwareContext gpu;
  RenderParams params;
  params.width = 4;
  params.height = 3;
  params.background = 0x11223344u;
  const std::vector<float> xy{0.5f, 0.5f, 0.25f};
  EXPECT_EQ(failure(raster::render_points(*gpu.context, xy, {}, params)),
            "expected one colour per point (1), got 0 colours");
  params.width = 0;
  EXPECT_EQ(failure(raster::render_points(*gpu.context, {}, {}, params)), "image size must be at least 1 x 1, got 0");
  // Neither refused call compiled a shader, so the input checks run before the pipeline is built.
  EXPECT_TRUE(gpu.device->compilations().empty());
  params.width = 4;
  // With no points the result is the background alone, written byte by byte in high-to-low order.
  const auto image = raster::render_points(*gpu.context, {}, {}, params).value();
  for (std::size_t i = 0; i < image.size(); i += 4) {
    EXPECT_EQ(image[i], 0x11);
    EXPECT_EQ(image[i + 1], 0x22);
    EXPECT_EQ(image[i + 2], 0x33);
    EXPECT_EQ(image[i + 3], 0x44);
  }
  // The empty image was produced without issuing a draw.
  EXPECT_EQ(gpu.device->draws(), 0u);
}

TEST(RenderPoints, PipelineBuiltOncePerThreadAndContext) {
  const Scene s = scene(5, 2.0f, 1);
  SoftwareContext first, second;
  // A fresh thread starts with an empty per-thread pipeline cache, so the compilation counts below
  // are known.
  std::thread([&] {
    ASSERT_TRUE(raster::render_points(*first.context, s.xy, s.rgba, s.params));
    ASSERT_TRUE(raster::render_points(*first.context, s.xy, s.rgba, s.params));
    EXPECT_EQ(first.device->compilations().size(), 1u);
    ASSERT_TRUE(raster::render_points(*second.context, s.xy, s.rgba, s.params));  // another context: rebuilt
    EXPECT_EQ(second.device->compilations().size(), 1u);
    // Returning to the first context compiles again. The per-thread cache therefore keeps only the
    // pipeline of the context used most recently.
    ASSERT_TRUE(raster::render_points(*first.context, s.xy, s.rgba, s.params));
    EXPECT_EQ(first.device->compilations().size(), 2u);
  }).join();
  std::thread([&] {  // a new thread builds its own
    // The first context already has a pipeline from the other thread, but this thread compiles its
    // own.
    ASSERT_TRUE(raster::render_points(*first.context, s.xy, s.rgba, s.params));
    EXPECT_EQ(first.device->compilations().size(), 3u);
  })
      .join();
}

TEST(RenderPoints, AnyGpuFailureFallsBackToTheCpu) {
  const Scene s = scene(30, 4.0f, 2);
  const auto expected = raster_core::render_points(s.xy, s.rgba, s.params).value();
  const auto metal = gpu_test::metal_tensor_device();
  SoftwareContext failing;
  // From here on every command buffer on this device ends in the error state.
  failing.device->fail_command_buffers(true);
  gpu_test::GivenContext failing_source(failing.context.get());
  EXPECT_EQ(failure(raster::render_points(*failing.context, s.xy, s.rgba, s.params)),
            "Metal kernel point_vertex: render ended in state Error");
  // The routing layer turns the GPU failure into the CPU rasteriser's image, equal to the
  // reference byte for byte.
  EXPECT_EQ(routing::render_points(s.xy, s.rgba, s.params, metal, failing_source).value(), expected);
  // The failed render must still release every object it created.
  EXPECT_EQ(failing.device->live_objects(), 0u);

  RenderParams too_wide = s.params;  // beyond the largest render target
  // 20000 x 2 fails when the render target is created, not during the draw.
  too_wide.width = 20000;
  too_wide.height = 2;
  SoftwareContext gpu;
  gpu_test::GivenContext gpu_source(gpu.context.get());
  EXPECT_EQ(failure(raster::render_points(*gpu.context, s.xy, s.rgba, too_wide)),
            "Metal kernel point_vertex: could not create a render target of 20000 x 2 pixels");
  EXPECT_EQ(routing::render_points(s.xy, s.rgba, too_wide, metal, gpu_source).value(),
            raster_core::render_points(s.xy, s.rgba, too_wide).value());
  // A source that yields no context sends the render straight to the CPU.
  gpu_test::GivenContext refused(nullptr);
  EXPECT_EQ(routing::render_points(s.xy, s.rgba, s.params, metal, refused).value(), expected);
  // Bad input is reported by the CPU rasteriser's checks after the GPU renderer refused it.
  EXPECT_EQ(failure(routing::render_points(s.xy, {}, s.params, metal, gpu_source)),
            "expected one colour per point (30), got 0 colours");
}

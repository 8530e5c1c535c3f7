// The Metal t-SNE engine on the software device: the device FFT against a direct DFT, whole steps
// against the CPU engine (with the convolution on the device and on the CPU), the CPU helpers
// against any chunking, and the failure paths.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <limits>
#include <numbers>
#include <numeric>
#include <random>
#include <vector>

#include "core/tsne/cpu_engine.hpp"
#include "core/tsne/schedule.hpp"
#include "gpu/kernels/tsne/tsne_fft_gpu.hpp"
#include "gpu/kernels/tsne/tsne_fft_shaders.hpp"
#include "tests/cpp/gpu/gpu_test_support.hpp"

namespace tsne = tessaloom_core::tsne;
namespace gpu_tsne = tessaloom_gpu::kernels::tsne_fft_gpu;
namespace metal = tessaloom_gpu::metal;
using gpu_test::SoftwareContext;
using ErrorKind = tessaloom_core::Error::Kind;

namespace {

// 256 threads per threadgroup, as the engine's kernels dispatch; the default software device
// allows 64.
tessaloom_software::SoftwareDeviceParams wide_groups() {
  tessaloom_software::SoftwareDeviceParams params;
  params.max_threads_per_threadgroup = 256;
  return params;
}

// `layout` holds x, y pairs per cell; `affinities` is in compressed sparse rows with one row per
// cell.
struct Problem {
  std::vector<float> layout;
  tsne::SparseAffinities affinities;
};

// n cells spread over a square of side `span`, each with five other cells as neighbours.
Problem problem(std::size_t n, float span, std::uint32_t seed) {
  // Each row gets five distinct sorted neighbours, none equal to the row's own cell, so n must be
  // at least 6 for the draw loop to end. Each value is 1 / (5n), so the n * 5 entries sum to 1;
  // for n = 300 each value is 1/1500.
  std::mt19937 generator(seed);
  std::uniform_real_distribution<float> position(0.0f, span);
  std::uniform_int_distribution<std::uint32_t> other(0, static_cast<std::uint32_t>(n - 1));
  Problem p;
  for (std::size_t k = 0; k < 2 * n; ++k) p.layout.push_back(position(generator));
  p.affinities.indptr.push_back(0);
  for (std::size_t i = 0; i < n; ++i) {
    std::vector<std::uint32_t> row;
    while (row.size() < 5) {
      const std::uint32_t j = other(generator);
      if (j != i && std::find(row.begin(), row.end(), j) == row.end()) row.push_back(j);
    }
    std::sort(row.begin(), row.end());
    for (const std::uint32_t j : row) {
      p.affinities.indices.push_back(j);
      p.affinities.values.push_back(1.0f / static_cast<float>(5 * n));
    }
    // indptr starts at 0 and gains one end offset per row, so it ends with n + 1 entries and a
    // last value of 5n.
    p.affinities.indptr.push_back(p.affinities.indices.size());
  }
  return p;
}

// The problem is taken by value and moved into the engine, so the caller's copy stays usable for
// the CPU engine. On failure the error is reported and nullptr is returned, for the caller's
// ASSERT_TRUE to stop on.
std::unique_ptr<gpu_tsne::GpuEngine> gpu_engine_on(SoftwareContext& software, Problem p,
                                                   gpu_tsne::GpuEngineParams params = {}) {
  auto engine = gpu_tsne::GpuEngine::create(*software.context, std::move(p.layout), std::move(p.affinities), params);
  EXPECT_TRUE(engine) << gpu_test::failure(engine);
  return engine ? std::move(engine).value() : nullptr;
}

// The largest coordinate difference between two layouts, relative to the largest coordinate
// change from `before` to `expected`.
double relative_difference(const std::vector<float>& before, const std::vector<float>& expected,
                           const std::vector<float>& got) {
  // Scale-free comparison: if the CPU moved some coordinate by 2.0 and the largest mismatch is
  // 1e-4, the result is 5e-5.
  double moved = 0, difference = 0;
  for (std::size_t k = 0; k < before.size(); ++k) {
    moved = std::max(moved, std::fabs(double{expected[k]} - before[k]));
    difference = std::max(difference, std::fabs(double{got[k]} - expected[k]));
  }
  return difference / moved;
}

}  // namespace

TEST(TsneGpuKernels, RowsAndTransposesGiveTheTwoDimensionalDft) {
  SoftwareContext software(wide_groups());
  auto& context = *software.context;
  const std::size_t size = 64;
  // The three kernels are compiled from the engine's shader source and driven by hand, without the
  // engine around them.
  auto rows = context.pipeline_with_language("fft_rows", gpu_tsne::kSource, std::nullopt).value();
  auto transpose = context.pipeline_with_language("transpose_square", gpu_tsne::kSource, std::nullopt).value();
  auto pack = context.pipeline_with_language("fft_pack", gpu_tsne::kSource, std::nullopt).value();

  // Charges of a 20 x 20 node grid; channels 2 and 3 travel as the pair.
  const std::uint32_t n_nodes = 20;
  std::mt19937 generator(4);
  std::uniform_real_distribution<float> value(-1.0f, 1.0f);
  std::vector<float> charges(4 * n_nodes * n_nodes);
  for (float& c : charges) c = value(generator);
  auto& device = context.device();
  auto charge_buffer = device.new_buffer_with_bytes(charges.data(), 4 * charges.size());
  // The spectrum buffers start filled with 7.0, so any cell the pack kernel fails to write,
  // including the zero padding, shows up.
  std::vector<float> garbage(size * size, 7.0f);
  auto re = device.new_buffer_with_bytes(garbage.data(), 4 * garbage.size());
  auto im = device.new_buffer_with_bytes(garbage.data(), 4 * garbage.size());
  // Twiddle factors exp(-2 pi i k / 64) for k below 32, half the transform size, computed in
  // double and stored as float.
  std::vector<float> table_re(size / 2), table_im(size / 2);
  for (std::size_t k = 0; k < size / 2; ++k) {
    const double angle = (static_cast<double>(k) * (-2.0 * std::numbers::pi)) / static_cast<double>(size);
    table_re[k] = static_cast<float>(std::cos(angle));
    table_im[k] = static_cast<float>(std::sin(angle));
  }
  auto twiddle_re = device.new_buffer_with_bytes(table_re.data(), 4 * table_re.size());
  auto twiddle_im = device.new_buffer_with_bytes(table_im.data(), 4 * table_im.size());
  const std::uint32_t n = size, log2n = 6, pair = 1;

  auto commands = context.queue().command_buffer();
  auto encoder = commands->compute_command_encoder();
  encoder->set_pipeline(pack);
  encoder->set_buffer(charge_buffer, 0, 0);
  encoder->set_buffer(re, 0, 1);
  encoder->set_buffer(im, 0, 2);
  encoder->set_bytes(&n_nodes, 4, 3);
  encoder->set_bytes(&n, 4, 4);
  encoder->set_bytes(&pair, 4, 5);
  // 64 * 64 / 256 = 16 groups of 256 threads, one thread per cell of the padded square.
  encoder->dispatch_threadgroups(size * size / 256, 256);
  encoder->end_encoding();
  commands->commit();
  commands->wait_until_completed();
  const auto packed_re = tessaloom_gpu::context::MetalContext::read(*re, size * size);
  const auto packed_im = tessaloom_gpu::context::MetalContext::read(*im, size * size);
  for (std::size_t py = 0; py < size; ++py) {
    for (std::size_t px = 0; px < size; ++px) {
      const bool inside = px < n_nodes && py < n_nodes;
      // Inside the 20 x 20 corner, channels 2 and 3 of each node land in the real and imaginary
      // planes (pair 1); every other cell must be 0.
      ASSERT_EQ(packed_re[py * size + px], inside ? charges[(py * n_nodes + px) * 4 + 2] : 0.0f);
      ASSERT_EQ(packed_im[py * size + px], inside ? charges[(py * n_nodes + px) * 4 + 3] : 0.0f);
    }
  }

  // Each pass transforms every row and then transposes. Two passes transform both axes and return
  // the data to its original orientation, giving the full two-dimensional transform.
  auto transform = [&](std::uint32_t inverse) {
    auto buffer = context.queue().command_buffer();
    auto e = buffer->compute_command_encoder();
    for (int pass = 0; pass < 2; ++pass) {
      e->set_pipeline(rows);
      e->set_buffer(re, 0, 0);
      e->set_buffer(im, 0, 1);
      e->set_buffer(twiddle_re, 0, 2);
      e->set_buffer(twiddle_im, 0, 3);
      e->set_bytes(&n, 4, 4);
      e->set_bytes(&log2n, 4, 5);
      e->set_bytes(&inverse, 4, 6);
      // 8 * 64 bytes hold one row as 64 complex values of two 4-byte floats.
      e->set_threadgroup_memory_length(8 * size, 0);
      // One threadgroup per row (64) of 32 threads, half the row length.
      e->dispatch_threadgroups(size, size / 2);
      e->set_pipeline(transpose);
      // Buffer bindings 0 and 1 (re, im) persist across the pipeline change, so the transpose only
      // needs n at index 2.
      e->set_bytes(&n, 4, 2);
      e->set_threadgroup_memory_length(4 * 33 * 32 * 4, 0);
      e->dispatch_threadgroups(4, 256);
    }
    e->end_encoding();
    buffer->commit();
    buffer->wait_until_completed();
    ASSERT_EQ(buffer->status(), metal::CommandBufferStatus::Completed);
  };
  transform(0);
  const auto spectrum_re = tessaloom_gpu::context::MetalContext::read(*re, size * size);
  const auto spectrum_im = tessaloom_gpu::context::MetalContext::read(*im, size * size);
  double error = 0, largest = 0;
  // Every seventh row frequency and fifth column frequency (10 x 13 = 130 bins) are checked
  // against a direct DFT in double. The zero-padded inputs are skipped.
  for (std::size_t u = 0; u < size; u += 7) {
    for (std::size_t v = 0; v < size; v += 5) {
      std::complex<double> sum = 0;
      for (std::size_t r = 0; r < size; ++r) {
        for (std::size_t c = 0; c < size; ++c) {
          const std::complex<double> x(packed_re[r * size + c], packed_im[r * size + c]);
          if (x == 0.0) continue;
          sum += x * std::polar(1.0, -2.0 * std::numbers::pi * static_cast<double>(u * r + v * c) / size);
        }
      }
      const std::complex<double> got(spectrum_re[u * size + v], spectrum_im[u * size + v]);
      error = std::max(error, std::abs(got - sum));
      largest = std::max(largest, std::abs(sum));
    }
  }
  // The error is judged relative to the largest bin magnitude, so the bound does not depend on the
  // charge scale.
  EXPECT_LT(error, 1e-4 * largest);

  // The inverse pass is not normalised; dividing by 64 * 64 recovers the packed input to within
  // 1e-5.
  transform(1);
  const auto back_re = tessaloom_gpu::context::MetalContext::read(*re, size * size);
  const auto back_im = tessaloom_gpu::context::MetalContext::read(*im, size * size);
  const float scale = 1.0f / static_cast<float>(size * size);
  for (std::size_t k = 0; k < size * size; ++k) {
    EXPECT_NEAR(back_re[k] * scale, packed_re[k], 1e-5f);
    EXPECT_NEAR(back_im[k] * scale, packed_im[k], 1e-5f);
  }
}

TEST(TsneGpuEngine, ConvolvesOnTheDeviceUpToA2048PointFft) {
  // Layout span -> the FFT size of its grid; the device takes sizes up to the limit, the CPU the rest.
  const std::vector<std::pair<float, std::size_t>> cases = {{85.0f, 512},   {86.0f, 1024},  {170.0f, 1024},
                                                            {171.0f, 2048}, {341.0f, 2048}, {342.0f, 4096}};
  for (const auto& [span, size] : cases) {
    // A layout spanning `span` along x and 1 along y; the grid's node count, not the cell count,
    // sets the FFT size.
    const auto grid = tsne::Grid::for_layout(std::vector<float>{0.0f, 0.0f, span, 1.0f});
    ASSERT_TRUE(grid) << span;
    EXPECT_EQ(tsne::fft_size(grid->n_nodes), size) << span;
    // Consistent with every case only if the device limit is at least 2048 and below 4096. Spans
    // up to 341 therefore convolve on the device, and 342 goes to the CPU.
    EXPECT_EQ(size <= gpu_tsne::kLargestDeviceFft, span <= 341.0f) << span;
  }
}

TEST(TsneGpuEngine, HostSumsAndSortDoNotDependOnTheChunking) {
  std::mt19937 generator(3);
  const std::size_t n = 5000, n_boxes = 7;
  std::uniform_int_distribution<std::uint32_t> box(0, n_boxes - 1);
  std::vector<std::uint32_t> boxes(2 * n);
  for (auto& b : boxes) b = box(generator);
  std::vector<std::uint32_t> expected(n);
  std::iota(expected.begin(), expected.end(), 0u);
  // Reference order: a stable sort by row-major box index, box x times 7 plus box y, so cells
  // sharing a box keep ascending order.
  std::stable_sort(expected.begin(), expected.end(), [&](std::uint32_t a, std::uint32_t b) {
    return boxes[2 * a] * n_boxes + boxes[2 * a + 1] < boxes[2 * b] * n_boxes + boxes[2 * b + 1];
  });
  // 1, 3 and 16 chunks, and 9000, more chunks than the 5000 cells; every split must give the same
  // order.
  for (const std::size_t chunks : {std::size_t{1}, std::size_t{3}, std::size_t{16}, std::size_t{9000}}) {
    std::vector<std::uint32_t> offsets(n_boxes * n_boxes + 1), order(n);
    gpu_tsne::sort_by_box(boxes, n_boxes, chunks, offsets, order);
    EXPECT_EQ(order, expected) << chunks << " chunks";
    // 49 boxes get 50 offsets, the last equal to the cell count. Each range offsets[b] ..
    // offsets[b + 1] may only hold cells of box b.
    EXPECT_EQ(offsets.back(), n);
    for (std::size_t b = 0; b < n_boxes * n_boxes; ++b) {
      for (std::uint32_t at = offsets[b]; at < offsets[b + 1]; ++at) {
        ASSERT_EQ(boxes[2 * order[at]] * n_boxes + boxes[2 * order[at] + 1], b);
      }
    }
  }

  SoftwareContext software;
  std::vector<float> values(20000);
  std::uniform_real_distribution<float> value(-1.0f, 1.0f);
  for (float& v : values) v = value(generator);
  auto buffer = software.device->new_buffer_with_bytes(values.data(), 4 * values.size());
  double expected_sum = 0;
  // The reference adds 19000 of the 20000 values in 8192-element chunks, [0, 8192), [8192, 16384)
  // and [16384, 19000), each summed in double. The exact comparison requires chunked_sum to add in
  // the same groups and order.
  for (std::size_t start = 0; start < 19000; start += 8192) {
    double chunk = 0;
    for (std::size_t i = start; i < std::min<std::size_t>(19000, start + 8192); ++i) chunk += values[i];
    expected_sum += chunk;
  }
  EXPECT_EQ(gpu_tsne::chunked_sum(*buffer, 19000), expected_sum);
}

TEST(TsneGpuEngine, RefusesAffinitiesItCannotHold) {
  Problem p = problem(10, 3.0f, 2);
  // Repeating the last offset adds an eleventh, empty row for ten cells.
  p.affinities.indptr.push_back(p.affinities.indptr.back());
  SoftwareContext software(wide_groups());
  auto device = software.device;
  auto shape = gpu_tsne::GpuEngine::create(*software.context, p.layout, p.affinities);
  ASSERT_FALSE(shape);
  EXPECT_EQ(shape.error().display(), "expected affinities for 10 cells, got 11 rows");
  // The shape check runs before any shader is compiled.
  EXPECT_TRUE(device->compilations().empty());

  // More entries than 32-bit offsets hold are refused before anything is narrowed.
  SoftwareContext other(wide_groups());
  // An indptr whose last offset is 2^32 claims one entry more than a 32-bit offset holds. The
  // index and value arrays stay empty, so only the offsets are read before the refusal.
  tsne::SparseAffinities huge{{0, std::size_t{1} << 32}, {}, {}};
  auto wide = gpu_tsne::GpuEngine::create(*other.context, {0.0f, 0.0f}, huge);
  ASSERT_FALSE(wide);
  EXPECT_EQ(wide.error().kind(), ErrorKind::InvalidParameter);
  EXPECT_TRUE(other.device->compilations().empty());
}

TEST(TsneGpuEngine, RefusesADeviceWithNarrowerThreadgroupsThanItDispatches) {
  SoftwareContext software;  // 64 threads per threadgroup
  // One cell at the origin with an empty affinity row; creation fails on the threadgroup width
  // alone, naming the attraction kernel.
  auto engine = gpu_tsne::GpuEngine::create(*software.context, {0.0f, 0.0f}, {{0, 0}, {}, {}});
  ASSERT_FALSE(engine);
  EXPECT_EQ(engine.error().kind(), ErrorKind::Kernel);
  EXPECT_NE(engine.error().display().find("tsne_fft_attraction"), std::string::npos);
  EXPECT_NE(engine.error().display().find("needs 256 threads per threadgroup, the device allows 64"),
            std::string::npos);
}

TEST(TsneGpuEngine, AFailedDispatchEndsTheRunWithTheKernelError) {
  const Problem p = problem(40, 5.0f, 5);
  SoftwareContext software(wide_groups());
  auto device = software.device;
  auto engine = gpu_engine_on(software, p);
  ASSERT_TRUE(engine);
  device->fail_command_buffers(true);
  // The failed step returns an empty result and records the kernel error, which failure() keeps.
  EXPECT_FALSE(engine->step({.exaggeration = 12.0f, .momentum = 0.5f, .learning_rate = 200.0f}));
  ASSERT_TRUE(engine->failure());
  EXPECT_EQ(engine->failure()->kind(), ErrorKind::Kernel);
  EXPECT_NE(engine->failure()->display().find("dispatch ended in state Error"), std::string::npos);

  tessaloom_core::tsne::TsneParams params;
  params.n_iterations = 10;
  // optimise on an engine that has already failed ends with the same Kernel error kind.
  auto run = tessaloom_core::tsne::optimise(*engine, params);
  ASSERT_FALSE(run);
  EXPECT_EQ(run.error().kind(), ErrorKind::Kernel);
}

TEST(TsneGpuEngine, WritesItsTimingLineOnReleaseWhenProfiling) {
  const Problem p = problem(10, 3.0f, 6);
  {
    // Any value of the variable, even an empty string, turns the profile on.
    gpu_test::ScopedEnvironment profile("TESSALOOM_PROFILE", "");
    SoftwareContext software(wide_groups());
    auto engine = gpu_engine_on(software, p);
    testing::internal::CaptureStderr();
    // The timing line is written when the engine is destroyed. All times are 0.00 because no step
    // ran.
    engine.reset();
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "tsne gpu profile: placement 0.00 s, sort 0.00 s, spread 0.00 s, convolve 0.00 s, gather 0.00 s, "
              "attraction wait 0.00 s, kl 0.00 s, update 0.00 s\n");
  }
  // With the variable unset, releasing the engine writes nothing.
  gpu_test::ScopedEnvironment quiet("TESSALOOM_PROFILE", std::nullopt);
  SoftwareContext software(wide_groups());
  auto engine = gpu_engine_on(software, p);
  testing::internal::CaptureStderr();
  engine.reset();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(TsneGpuEngine, StepsFollowTheCpuEngineWithTheConvolutionOnEitherSide) {
  // 300 cells over a square of side 8: a 50-box grid, whose 512-point FFT runs on the device unless
  // the engine is told to convolve above 256 points on the CPU. The learning rate is the usual n / 12:
  // with much larger steps a 1-ulp change of the start already moves the layout by percents within
  // a dozen steps, on either engine.
  const Problem p = problem(300, 8.0f, 11);
  const float learning_rate = 25.0f;
  // The device limit, then 256, which sends the same 512-point transform to the CPU.
  for (const std::size_t largest_device_fft : {gpu_tsne::kLargestDeviceFft, std::size_t{256}}) {
    SCOPED_TRACE(largest_device_fft);
    SoftwareContext software(wide_groups());
    auto gpu = gpu_engine_on(software, p, {largest_device_fft});
    ASSERT_TRUE(gpu);
    tsne::CpuEngine cpu(p.layout, p.affinities);

    // One step from rest, with the KL divergence and the gradient norm.
    const tsne::StepRequest first{.start = tsne::StepStart::Reset,
                                  .kl = tsne::KlReport::Compute,
                                  .exaggeration = 12.0f,
                                  .momentum = 0.5f,
                                  .learning_rate = learning_rate};
    const auto on_gpu = gpu->step(first);
    const auto on_cpu = cpu.step(first);
    ASSERT_TRUE(on_gpu && on_cpu) << (gpu->failure() ? gpu->failure()->display() : "");
    // The transform size is 512 whichever side convolves.
    EXPECT_EQ(gpu->last_fft_size(), 512u);
    ASSERT_TRUE(on_gpu->kl && on_cpu->kl);
    // KL must agree to 1e-5 and the squared gradient norm to 1e-4, both relative to the CPU's
    // values.
    EXPECT_NEAR(*on_gpu->kl, *on_cpu->kl, 1e-5 * std::fabs(*on_cpu->kl));
    EXPECT_NEAR(on_gpu->squared_norm, on_cpu->squared_norm, 1e-4 * on_cpu->squared_norm);
    EXPECT_LT(relative_difference(p.layout, cpu.layout(), gpu->layout()), 1e-4);

    // Then, with the convolution on the device, exaggerated steps without the KL divergence and a
    // last one with it (a step costs the software device about two seconds of processor time).
    const int steps = largest_device_fft == gpu_tsne::kLargestDeviceFft ? 6 : 1;
    // With the CPU-side limit, steps is 1 and this loop does not run, so that case checks only the
    // first step.
    for (int iteration = 1; iteration < steps; ++iteration) {
      const bool last = iteration == steps - 1;
      const tsne::StepRequest request{.kl = last ? tsne::KlReport::Compute : tsne::KlReport::Skip,
                                      .exaggeration = 12.0f,
                                      .momentum = 0.5f,
                                      .learning_rate = learning_rate};
      const auto g = gpu->step(request);
      const auto c = cpu.step(request);
      ASSERT_TRUE(g && c) << iteration;
      if (last) {
        ASSERT_TRUE(g->kl && c->kl);
        EXPECT_NEAR(*g->kl, *c->kl, 1e-5 * std::fabs(*c->kl));
      } else {
        EXPECT_FALSE(g->kl);
        // A step that skips the KL divergence reports an infinite squared norm, so callers cannot
        // mistake it for a measured one.
        EXPECT_EQ(g->squared_norm, std::numeric_limits<double>::infinity());
      }
    }
    EXPECT_LT(relative_difference(p.layout, cpu.layout(), gpu->layout()), 1e-4);
  }

  // A second engine on the same inputs repeats the first one's step to the bit.
  std::vector<std::vector<float>> layouts;
  // Each twin gets its own device and context, so the comparison shows the first step is
  // deterministic across engines.
  for (int twin = 0; twin < 2; ++twin) {
    SoftwareContext software(wide_groups());
    auto gpu = gpu_engine_on(software, p);
    ASSERT_TRUE(gpu && gpu->step({.start = tsne::StepStart::Reset,
                                  .exaggeration = 12.0f,
                                  .momentum = 0.5f,
                                  .learning_rate = learning_rate}));
    layouts.push_back(gpu->layout());
  }
  EXPECT_EQ(layouts[0], layouts[1]);
}

// The k-nearest-neighbour kernels on the software device against the CPU engine, and their host
// logic: checks and texts, routes, launch geometry, failure mapping and release of every object.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/neighbors/exact_knn.hpp"
#include "gpu/kernels/knn/knn.hpp"
#include "tests/cpp/gpu/gpu_test_support.hpp"

namespace neighbors = tessaloom_core::neighbors;
namespace knn = tessaloom_gpu::kernels::knn;
using gpu_test::failure;
using gpu_test::random_points;
using gpu_test::ScopedEnvironment;
using gpu_test::SoftwareContext;
using tessaloom_core::Array2;

namespace {

// The GPU graph equals the CPU engine's: ids in the same order, except where two neighbours'
// squared distances are within rounding of each other and their order may swap; distances within
// rounding everywhere.
void expect_same_graph(const neighbors::KnnGraph& gpu, const neighbors::KnnGraph& cpu, const Array2<float>& points) {
  // Norms are taken from the centred points, the same values the kernels use in the norm
  // expansion.
  const std::vector<float> norms = knn::centre_and_norms(points.view()).second;
  const float scale = neighbors::snap_scale(points.cols());
  ASSERT_EQ(gpu.indices.rows(), cpu.indices.rows());
  ASSERT_EQ(gpu.indices.cols(), cpu.indices.cols());
  std::size_t swapped = 0;
  for (std::size_t i = 0; i < cpu.indices.rows(); ++i) {
    for (std::size_t m = 0; m < cpu.indices.cols(); ++m) {
      // The norm expansion's rounding is of the order of the snap threshold.
      const float expected = cpu.distances(i, m) * cpu.distances(i, m);
      // The tolerance grows with both points' norms, since the expansion subtracts large terms,
      // plus a small relative part for the squared distance itself.
      const float tolerance = 4 * scale * (norms[i] + norms[cpu.indices(i, m)]) + 1e-5f * expected;
      // Squares are compared because the kernels work in squared distances.
      ASSERT_NEAR(gpu.distances(i, m) * gpu.distances(i, m), expected, tolerance) << "row " << i << " slot " << m;
      if (gpu.indices(i, m) != cpu.indices(i, m)) ++swapped;
    }
  }
  // Integer division: with 130 rows and k = 15 there are 1950 slots, so at most 19 may hold
  // swapped ids.
  EXPECT_LE(swapped, cpu.indices.size() / 100) << "more near-tie swaps than rounding explains";
}

neighbors::KnnGraph cpu_graph(const Array2<float>& points, std::size_t k) {
  return neighbors::knn_cpu(points.view(), k).value();
}

// Every third cell repeats an earlier one, so rows hold several neighbours at distance 0.
Array2<float> with_duplicates(std::size_t n, std::size_t d) {
  Array2<float> points = random_points(n, d, 7);
  // Ascending order makes copies chain: row 3 takes row 1, and row 9 then takes row 3, which is
  // already row 1.
  for (std::size_t i = 3; i < n; i += 3) {
    for (std::size_t j = 0; j < d; ++j) points(i, j) = points(i / 3, j);
  }
  // For n = 96 the last row, 95, is not a multiple of 3, so this copy of row 0 overwrites no other
  // duplicate.
  for (std::size_t j = 0; j < d; ++j) points(n - 1, j) = points(0, j);
  return points;
}

struct Case {
  std::size_t n;
  std::size_t d;
  std::size_t k;
};

}  // namespace

class TiledKernel : public testing::TestWithParam<Case> {};

TEST_P(TiledKernel, EqualsTheCpuEngine) {
  const auto [n, d, k] = GetParam();
  SoftwareContext gpu;
  // The seed comes from the case, so each case draws different points.
  const Array2<float> points = random_points(n, d, static_cast<unsigned>(n + d + k));
  const auto graph = knn::knn_metal(*gpu.context, points, k);
  ASSERT_TRUE(graph) << failure(graph);
  expect_same_graph(graph.value(), cpu_graph(points, k), points);
  ASSERT_EQ(gpu.device->dispatches().size(), 1u);
  // The tiled kernel's name carries the exact width and k, without padding.
  EXPECT_EQ(gpu.device->dispatches()[0].pipeline, "knn_tiled_d" + std::to_string(d) + "_k" + std::to_string(k));
}

INSTANTIATE_TEST_SUITE_P(Specialisations, TiledKernel,
                         testing::Values(Case{90, 1, 1}, Case{130, 3, 15}, Case{100, 3, 64}, Case{90, 56, 15},
                                         Case{70, 57, 15}, Case{67, 128, 64}, Case{40, 128, 1}));

class SimdKernel : public testing::TestWithParam<Case> {};

TEST_P(SimdKernel, EqualsTheCpuEngine) {
  const auto [n, d, k] = GetParam();
  const ScopedEnvironment simd("TESSALOOM_KNN_KERNEL", "simd");
  SoftwareContext gpu;
  const Array2<float> points = random_points(n, d, static_cast<unsigned>(n * d + k));
  const auto graph = knn::knn_metal(*gpu.context, points, k);
  ASSERT_TRUE(graph) << failure(graph);
  expect_same_graph(graph.value(), cpu_graph(points, k), points);
  // Widths round up to a multiple of 8: 3 becomes 8, 49 and 56 become 56.
  const std::size_t padded = (d + 7) / 8 * 8;
  ASSERT_EQ(gpu.device->dispatches().size(), 1u);
  EXPECT_EQ(gpu.device->dispatches()[0].pipeline, "knn_simd_d" + std::to_string(padded) + "_k" + std::to_string(k));
}

INSTANTIATE_TEST_SUITE_P(Specialisations, SimdKernel,
                         testing::Values(Case{70, 1, 1}, Case{130, 3, 15}, Case{65, 49, 15}, Case{100, 56, 64}));

TEST(SelectKernel, EqualsTheCpuEngineBeyondTheTiledLimits) {
  // Each case breaks a tiled limit (129 dimensions, k 65, 131 dimensions), so the call must route
  // to the selection kernel; each case gets a fresh context.
  for (const Case c : {Case{60, 129, 15}, Case{90, 3, 65}, Case{40, 131, 1}}) {
    SoftwareContext gpu;
    const Array2<float> points = random_points(c.n, c.d, static_cast<unsigned>(c.d + c.k));
    const auto graph = knn::knn_metal(*gpu.context, points, c.k);
    ASSERT_TRUE(graph) << failure(graph);
    expect_same_graph(graph.value(), cpu_graph(points, c.k), points);
  }
}

TEST(KnnKernels, DuplicatePointsComeInAscendingIdsAtDistanceZero) {
  const Array2<float> points = with_duplicates(96, 3);
  // The selection kernel runs beyond 128 dimensions: the same points padded with zero columns.
  Array2<float> wide(points.rows(), 130);
  for (std::size_t i = 0; i < points.rows(); ++i) {
    for (std::size_t j = 0; j < 3; ++j) wide(i, j) = points(i, j);
  }
  const auto expected = cpu_graph(points, 15);
  // Only "simd" sets the variable; the tiled and selection routes leave it unset and are chosen by
  // width, 3 against 130 columns.
  for (const std::string route : {"tiled", "simd", "select"}) {
    const ScopedEnvironment kernel("TESSALOOM_KNN_KERNEL",
                                   route == "simd" ? std::optional<std::string>("simd") : std::nullopt);
    SoftwareContext gpu(tessaloom_software::SoftwareDeviceParams{32768, route == "select" ? 8u : 64u});
    const auto graph = knn::knn_metal(*gpu.context, route == "select" ? wide : points, 15);
    ASSERT_TRUE(graph) << route << ": " << failure(graph);
    // The prefix is "knn_" plus the route, e.g. 4 + 5 = 9 characters for "knn_tiled".
    EXPECT_EQ(gpu.device->dispatches().back().pipeline.substr(0, route.size() + 4), "knn_" + route);
    std::size_t zeros = 0;
    for (std::size_t i = 0; i < points.rows(); ++i) {
      for (std::size_t m = 0; m < 15; ++m) {
        // Only slots where the CPU finds distance 0 are checked; there the ids must match exactly,
        // so ties at zero come in ascending id order.
        if (expected.distances(i, m) != 0.0f) continue;
        ++zeros;
        EXPECT_EQ(graph.value().indices(i, m), expected.indices(i, m)) << route << " row " << i;
        EXPECT_EQ(graph.value().distances(i, m), 0.0f) << route << " row " << i;
      }
    }
    // Guards that the data really holds many zero-distance slots, so the checks above are not
    // vacuous.
    EXPECT_GT(zeros, 60u);
  }
}

TEST(KnnKernels, HostChecksInOrderWithTheirTexts) {
  SoftwareContext gpu;
  const Array2<float> points = random_points(10, 3, 1);
  const Array2<float> no_rows(0, 3);
  const Array2<float> no_columns(10, 0);
  // The checks run in order: k first, then the width, then k against the cell count, as the
  // no-rows case shows by failing on k.
  EXPECT_EQ(failure(knn::knn_metal(*gpu.context, points, 0)), "k must be at least 1, got 0");
  EXPECT_EQ(failure(knn::knn_metal(*gpu.context, no_columns, 1)), "embedding must be at least one dimension, got 0");
  EXPECT_EQ(failure(knn::knn_metal(*gpu.context, no_rows, 1)), "k must be smaller than the cell count, got 1");
  // k must be strictly below n: 10 cells allow at most k = 9.
  EXPECT_EQ(failure(knn::knn_metal(*gpu.context, points, 10)), "k must be smaller than the cell count, got 10");
  // The tiled entry point has its own range for k, 1 to 64, and for the width, 1 to 128.
  EXPECT_EQ(failure(knn::knn_metal_tiled_view(*gpu.context, points.view(), 65)),
            "k must be between 1 and 64 for the tiled kernel, got 65");
  EXPECT_EQ(failure(knn::knn_metal_tiled_view(*gpu.context, no_columns.view(), 1)),
            "embedding must be 1 to 128 dimensions, got 0");
  EXPECT_EQ(failure(knn::knn_metal_tiled_view(*gpu.context, random_points(10, 129, 1).view(), 1)),
            "embedding must be 1 to 128 dimensions, got 129");
  EXPECT_EQ(failure(knn::knn_metal_tiled_view(*gpu.context, no_rows.view(), 1)),
            "k must be smaller than the cell count, got 1");
  // The SIMD entry point checks k against 1 to 64.
  EXPECT_EQ(failure(knn::knn_metal_simd_view(*gpu.context, points.view(), 0)), "k must be between 1 and 64, got 0");

  // A NaN coordinate is refused, so no row can come back holding the empty-slot id.
  Array2<float> with_nan = points;
  with_nan(4, 1) = std::nanf("");
  EXPECT_EQ(failure(knn::knn_metal(*gpu.context, with_nan, 2)),
            "embedding must be finite in every coordinate, got NaN");
  // A finite 130-wide input passes and runs the selection kernel; it is the only dispatch counted
  // below.
  EXPECT_EQ(failure(knn::knn_metal(*gpu.context, random_points(10, 130, 1), 2)), "ok");
  Array2<float> wide_nan = random_points(10, 130, 1);
  // An infinity in the very last coordinate is still caught, so the finiteness check covers every
  // coordinate, and the text names the value as inf.
  wide_nan(9, 129) = INFINITY;
  EXPECT_EQ(failure(knn::knn_metal(*gpu.context, wide_nan, 2)),
            "embedding must be finite in every coordinate, got inf");
  EXPECT_EQ(gpu.device->dispatches().size(), 1u);  // only the valid call reached the device
}

TEST(KnnKernels, ThreadgroupMemoryBudgetOfTheSelectionKernel) {
  SoftwareContext gpu;  // 32768 bytes of threadgroup memory
  const Array2<float> points = random_points(131, 2, 3);
  // 131 points keep k below the cell count, so only the memory budget refuses k = 129.
  EXPECT_EQ(failure(knn::knn_metal(*gpu.context, points, 129)),
            "k must be within the threadgroup memory budget, got 129");
  const auto graph = knn::knn_metal(*gpu.context, points, 128);
  ASSERT_TRUE(graph) << failure(graph);
  expect_same_graph(graph.value(), cpu_graph(points, 128), points);
  const auto dispatch = gpu.device->dispatches().back();
  EXPECT_EQ(dispatch.pipeline, "knn_select");
  EXPECT_EQ(dispatch.threads, 32u);  // 32768 / (8 x 128) lists
  // One group per point: 131 groups.
  EXPECT_EQ(dispatch.groups, 131u);
  // Two arrays of 32 lists × 128 entries × 4 bytes, 16384 bytes each, together the full 32768.
  EXPECT_EQ(dispatch.threadgroup_lengths[0], 32u * 128 * 4);
  EXPECT_EQ(dispatch.threadgroup_lengths[1], 32u * 128 * 4);
}

TEST(KnnKernels, LaunchGeometryAndArguments) {
  SoftwareContext gpu(tessaloom_software::SoftwareDeviceParams{12000, 48});
  ASSERT_TRUE(knn::knn_metal(*gpu.context, random_points(100, 57, 2), 15));
  // 64 x (4 x 57 + 4) bytes exceed 12000, 32 of them fit; the pipeline allows 48 threads.
  auto tiled = gpu.device->dispatches().back();
  EXPECT_EQ(tiled.threads, 32u);
  // 100 points in groups of 32 need ceil(100 / 32) = 4 groups.
  EXPECT_EQ(tiled.groups, 4u);
  // The tile holds 32 points of 57 floats: 7296 bytes, plus 128 for index 1, within 12000.
  EXPECT_EQ(tiled.threadgroup_lengths[0], 32u * 57 * 4);
  EXPECT_EQ(tiled.threadgroup_lengths[1], 32u * 4);
  // Indices 3 to 5 hold single 4-byte values; index 6 holds one float per point.
  for (std::size_t index : {3, 4, 5}) EXPECT_EQ(tiled.argument_lengths[index], 4u);
  EXPECT_EQ(tiled.argument_lengths[6], 100u * 4);

  SoftwareContext simd_gpu;
  // The variable is set after this context was made, so the route is read when knn_metal runs.
  const ScopedEnvironment simd("TESSALOOM_KNN_KERNEL", "simd");
  ASSERT_TRUE(knn::knn_metal(*simd_gpu.context, random_points(65, 3, 2), 15));
  auto launched = simd_gpu.device->dispatches().back();
  EXPECT_EQ(launched.pipeline, "knn_simd_d8_k15");
  // 65 points pad to 128, which 64-thread groups cover in 2.
  EXPECT_EQ(launched.groups, 2u);
  EXPECT_EQ(launched.threads, 64u);
  EXPECT_EQ(launched.threadgroup_lengths[0], 128u * 8);
  EXPECT_EQ(launched.threadgroup_lengths[1], 8192u);
  EXPECT_EQ(launched.threadgroup_lengths[2], 256u * 8);
  // 128 padded rows × 8 padded columns × 4 bytes = 4096.
  EXPECT_EQ(launched.argument_lengths[0], 128u * 8 * 4);  // n_pad x NDP
  EXPECT_EQ(launched.argument_lengths[6], 128u * 4);
}

TEST(KnnKernels, SimdRequestFollowsTheWidth) {
  const ScopedEnvironment simd("TESSALOOM_KNN_KERNEL", "simd");
  SoftwareContext gpu;
  ASSERT_TRUE(knn::knn_metal(*gpu.context, random_points(70, 49, 1), 15));
  ASSERT_TRUE(knn::knn_metal(*gpu.context, random_points(70, 56, 2), 15));
  ASSERT_TRUE(knn::knn_metal(*gpu.context, random_points(70, 57, 3), 15));
  const auto dispatches = gpu.device->dispatches();
  // Widths 49 and 56 both pad to 56 and share one pipeline.
  EXPECT_EQ(dispatches[0].pipeline, "knn_simd_d56_k15");
  EXPECT_EQ(dispatches[1].pipeline, "knn_simd_d56_k15");
  // 57 dimensions exceed the SIMD tiles' width, so knn_metal falls back to the tiled kernel
  // despite the request.
  EXPECT_EQ(dispatches[2].pipeline, "knn_tiled_d57_k15");
  // The two compilations are knn_simd_d56_k15 and knn_tiled_d57_k15.
  EXPECT_EQ(gpu.device->compilations().size(), 2u);  // one pipeline serves both widths
  // Only the exact text "simd" selects the SIMD kernel; case and a trailing space matter.
  for (const char* other : {"SIMD", "simd ", "tiled"}) {
    const ScopedEnvironment not_simd("TESSALOOM_KNN_KERNEL", other);
    ASSERT_TRUE(knn::knn_metal(*gpu.context, random_points(70, 56, 2), 15));
    EXPECT_EQ(gpu.device->dispatches().back().pipeline, "knn_tiled_d56_k15");
  }
}

TEST(KnnKernels, SimdKernelRefusedWhenItsTilesDoNotFit) {
  const ScopedEnvironment simd("TESSALOOM_KNN_KERNEL", "simd");
  SoftwareContext gpu(tessaloom_software::SoftwareDeviceParams{24576, 64});  // below 384 x 56 + 8192
  // Called directly, the SIMD entry point refuses instead of falling back: 384 × 56 + 8192 = 29696
  // bytes exceed 24576.
  EXPECT_EQ(failure(knn::knn_metal_simd_view(*gpu.context, random_points(70, 49, 1).view(), 15)),
            "embedding must be a width whose query and candidate tiles fit threadgroup memory (about 56 dimensions), "
            "got 49");
  // Refused before anything is compiled, allocated or encoded.
  EXPECT_TRUE(gpu.device->compilations().empty());
  EXPECT_TRUE(gpu.device->dispatches().empty());
  EXPECT_EQ(gpu.device->live_objects(), 0u);
}

TEST(KnnKernels, FailedDispatchIsAKernelErrorAndEverythingIsReleased) {
  SoftwareContext gpu;
  gpu.device->fail_command_buffers(true);
  // The error names the kernel family, "knn_tiled", not the specialised pipeline name.
  EXPECT_EQ(failure(knn::knn_metal(*gpu.context, random_points(30, 3, 1), 15)),
            "Metal kernel knn_tiled: dispatch ended in state Error");
  EXPECT_EQ(failure(knn::knn_metal(*gpu.context, random_points(30, 140, 1), 15)),
            "Metal kernel knn_select: dispatch ended in state Error");
  {
    const ScopedEnvironment simd("TESSALOOM_KNN_KERNEL", "simd");
    EXPECT_EQ(failure(knn::knn_metal(*gpu.context, random_points(30, 3, 1), 15)),
              "Metal kernel knn_simd: dispatch ended in state Error");
  }
  // Zero live objects after three failed runs: buffers and command buffers are released on the
  // error path too.
  EXPECT_EQ(gpu.device->live_objects(), 0u);
  gpu.device->fail_command_buffers(false);
  // Turning failure off lets the same call succeed, and it also leaves nothing alive.
  EXPECT_TRUE(knn::knn_metal(*gpu.context, random_points(30, 3, 1), 15));
  EXPECT_EQ(gpu.device->live_objects(), 0u);
}

TEST(KnnKernels, HostCentringAndNorms) {
  const Array2<float> points = random_points(20, 6, 4);
  const auto [centred, norms] = knn::centre_and_norms(points.view());
  EXPECT_EQ(centred, neighbors::centred(points.view()));
  for (std::size_t i = 0; i < 20; ++i) {
    float s = 0.0f;
    // The norms are compared exactly, so the host must accumulate with fma in this same column
    // order.
    for (std::size_t j = 0; j < 6; ++j) s = std::fma(centred[i * 6 + j], centred[i * 6 + j], s);
    EXPECT_EQ(norms[i], s);
  }
  EXPECT_EQ(knn::specialised_name(3, 15), "knn_tiled_d3_k15");
  // Equal data pointers show both calls return views of one stored name.
  EXPECT_EQ(knn::specialised_name(3, 15).data(), knn::specialised_name(3, 15).data());  // made once
  EXPECT_EQ(knn::simd_name(56, 64), "knn_simd_d56_k64");
}

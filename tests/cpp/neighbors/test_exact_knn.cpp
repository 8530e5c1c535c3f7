/*
 * Tests the exact k-nearest-neighbour search. It covers the order of the input checks, the
 * snapping of small squared distances, id order among identical cells, agreement with a brute
 * force in double, and centring with 64-bit means. It also checks the tiled tensor engine, which
 * must equal the CPU engine exactly on integer inputs whose distances are exact, and come close on
 * random ones. Small helpers build normal or symmetric integer point sets and compare two graphs
 * entry by entry.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <tuple>
#include <vector>

#include "core/neighbors/exact_knn.hpp"

namespace neighbors = tessaloom_core::neighbors;
using tessaloom_core::ArrayView2;

namespace {

// Returns n·d row-major standard normals, reproducible from the seed.
std::vector<float> random_points(std::size_t n, std::size_t d, unsigned seed) {
  std::mt19937 generator(seed);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  std::vector<float> values(n * d);
  for (float& v : values) v = normal(generator);
  return values;
}

std::string knn_error(ArrayView2<float> embedding, std::size_t k) {
  auto result = neighbors::knn_cpu(embedding, k);
  return result.ok() ? "ok" : result.error().display();
}

}  // namespace

TEST(Knn, ChecksInOrder) {
  const std::vector<float> values(10, 1.0f);
  // Here k is also 0, yet the shape message wins, so the shape is checked before k.
  EXPECT_EQ(knn_error({values.data(), 0, 5}, 0), "expected a non-empty (cells, dimensions) embedding, got 0 x 5");
  EXPECT_EQ(knn_error({values.data(), 3, 0}, 1), "expected a non-empty (cells, dimensions) embedding, got 3 x 0");
  EXPECT_EQ(knn_error({values.data(), 5, 2}, 0), "k must be at least 1, got 0");
  // One cell with k = 1 is refused, because the cell itself is excluded and leaves no candidate.
  EXPECT_EQ(knn_error({values.data(), 1, 1}, 1),
            "k must be smaller than the number of cells, since a cell is not its own neighbour, got 1");
  EXPECT_EQ(knn_error({values.data(), 5, 2}, 7),
            "k must be smaller than the number of cells, since a cell is not its own neighbour, got 7");
}

TEST(Knn, RefusesMoreCellsThanThirtyTwoBitIdsName) {
  // Refused before the coordinates are read, so no buffer is needed.
  const ArrayView2<float> huge(nullptr, std::size_t{1} << 32, 1);
  EXPECT_EQ(knn_error(huge, 1),
            "embedding must be at most 4294967295 cells, since cell ids are 32-bit, got 4294967296");
}

TEST(Knn, RefusesNonFiniteCoordinates) {
  for (const float bad : {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                          -std::numeric_limits<float>::infinity()}) {
    std::vector<float> values = random_points(600, 3, 1);
    // In 600×3 storage, 1234 is row 411 and 1500 is row 500. The first bad value in memory order
    // is the one reported.
    values[1234] = bad;
    values[1500] = std::numeric_limits<float>::quiet_NaN();  // a later one is not the one reported
    const std::string text = std::isnan(bad) ? "NaN" : (bad > 0 ? "inf" : "-inf");
    EXPECT_EQ(knn_error({values.data(), 600, 3}, 4), "embedding must be finite in every coordinate, got " + text);
    auto host = tessaloom_core::tensor::Device::cpu();
    // The device-dispatching entry point refuses the same input; only its failure is checked.
    EXPECT_FALSE(neighbors::knn({values.data(), 600, 3}, 4, host).ok());
  }
}

TEST(Knn, SnapRule) {
  const float scale = neighbors::snap_scale(3);
  // For 3 dimensions the scale is exactly 5 float epsilons.
  EXPECT_EQ(scale, 5.0f * 1.1920928955078125e-07f);
  EXPECT_EQ(neighbors::snapped_squared_distance(1.0f, 1.0f, 1.0f, scale), 0.0f);        // e = 0
  EXPECT_EQ(neighbors::snapped_squared_distance(1.0f, 1.0f, 1.0f - 1e-7f, scale), 0.0f);  // below threshold
  EXPECT_EQ(neighbors::snapped_squared_distance(1.0f, 1.0f, 1.5f, scale), 0.0f);        // negative clamps
  EXPECT_FALSE(std::signbit(neighbors::snapped_squared_distance(0.0f, 0.0f, 0.0f, scale)));
  EXPECT_EQ(neighbors::snapped_squared_distance(NAN, 1.0f, 0.0f, scale), 0.0f);
  EXPECT_EQ(neighbors::snapped_squared_distance(1.0f, 4.0f, 0.0f, scale), 5.0f);
}

// All cells coincide, so every distance is 0 and the neighbours are the lowest ids other than the
// cell itself. Cell 0 gets 1–5 and cell 3 gets 0, 1, 2, 4, 5.
TEST(Knn, IdenticalCellsAreOrderedById) {
  const std::size_t n = 1500;
  std::vector<float> values(n * 4, 0.25f);
  auto graph = neighbors::knn_cpu({values.data(), n, 4}, 5).value();
  for (std::size_t i = 0; i < n; ++i) {
    std::vector<std::uint32_t> expected;
    for (std::uint32_t j = 0; expected.size() < 5; ++j) {
      if (j != i) expected.push_back(j);
    }
    ASSERT_EQ(std::vector<std::uint32_t>(graph.indices.row(i).begin(), graph.indices.row(i).end()), expected);
    for (float distance : graph.distances.row(i)) ASSERT_EQ(distance, 0.0f);
  }
}

TEST(Knn, EveryRowIsSortedAndExcludesItself) {
  const std::size_t n = 3000, d = 7, k = 12;
  const auto values = random_points(n, d, 2);
  auto graph = neighbors::knn_cpu({values.data(), n, d}, k).value();
  // Brute force in double: the neighbour sets agree wherever the k-th gap is clear.
  std::size_t checked = 0;
  // Every 37th cell gets a brute force in double, sorted by (squared distance, id).
  for (std::size_t i = 0; i < n; i += 37) {
    std::vector<std::pair<double, std::uint32_t>> all;
    for (std::size_t j = 0; j < n; ++j) {
      if (j == i) continue;
      double sum = 0;
      for (std::size_t c = 0; c < d; ++c) {
        const double delta = double(values[i * d + c]) - double(values[j * d + c]);
        sum += delta * delta;
      }
      all.emplace_back(sum, static_cast<std::uint32_t>(j));
    }
    std::sort(all.begin(), all.end());
    for (std::size_t m = 0; m < k; ++m) {
      EXPECT_NE(graph.indices(i, m), i);
      if (m > 0) {
        EXPECT_LE(graph.distances(i, m - 1), graph.distances(i, m));
      }
      EXPECT_NEAR(graph.distances(i, m), std::sqrt(all[m].first), 1e-4 * (1 + std::sqrt(all[m].first)));
      // An index is compared only when the m-th squared distance lies more than 1e-4 from both
      // sorted neighbours, since float rounding can swap near ties. all[m + 1] exists because k <
      // n − 1.
      const bool clear = (m == 0 || all[m].first - all[m - 1].first > 1e-4) && all[m + 1].first - all[m].first > 1e-4;
      if (clear) {
        EXPECT_EQ(graph.indices(i, m), all[m].second);
        ++checked;
      }
    }
  }
  // This keeps the gap filter from quietly skipping nearly every comparison.
  EXPECT_GT(checked, 500u);
}

TEST(Knn, CentringUsesSixtyFourBitMeans) {
  // Column 1 holds 1e8, 1 and −1e8. In float, 1e8 + 1 rounds back to 1e8, so a float sum would
  // give a mean of 0 instead of 1/3.
  const std::vector<float> values{1.0f, 1e8f, 2.0f, 1.0f, 4.0f, -1e8f};
  const auto out = neighbors::centred({values.data(), 3, 2});
  const double mean0 = (1.0 + 2.0 + 4.0) / 3.0;
  const double mean1 = (1e8 + 1.0 - 1e8) / 3.0;
  EXPECT_EQ(out[0], static_cast<float>(1.0 - mean0));
  EXPECT_EQ(out[3], static_cast<float>(1.0 - mean1));
  EXPECT_EQ(out[5], static_cast<float>(-1e8 - mean1));
}

namespace {

// Integer coordinates whose column means are 0, so that every engine's distances are exact.
std::vector<float> symmetric_integer_points(std::size_t half, std::size_t d, unsigned seed) {
  // Coordinates are integers in [−4, 4], and the second half negates the first, so every column
  // mean is exactly 0 and the squared distances are exact small integers.
  std::mt19937 generator(seed);
  std::uniform_int_distribution<int> coordinate(-4, 4);
  std::vector<float> values(2 * half * d);
  for (std::size_t i = 0; i < half * d; ++i) {
    values[i] = static_cast<float>(coordinate(generator));
    values[half * d + i] = -values[i];
  }
  return values;
}

// Indices and distances must match bit for bit; ASSERT stops at the first mismatch.
void expect_same_graph(const neighbors::KnnGraph& a, const neighbors::KnnGraph& b) {
  ASSERT_EQ(a.indices.rows(), b.indices.rows());
  ASSERT_EQ(a.indices.cols(), b.indices.cols());
  for (std::size_t i = 0; i < a.indices.size(); ++i) {
    ASSERT_EQ(a.indices.flat()[i], b.indices.flat()[i]) << "entry " << i;
    ASSERT_EQ(a.distances.flat()[i], b.distances.flat()[i]) << "entry " << i;
  }
}

}  // namespace

TEST(KnnTensorEngine, EqualsTheCpuEngineWhereDistancesAreExact) {
  const auto host = tessaloom_core::tensor::Device::cpu();
  // k = 299 asks for every other cell of the 300.
  for (const std::size_t k : {1u, 9u, 299u}) {
    const auto values = symmetric_integer_points(150, 3, 3);
    const ArrayView2<float> view(values.data(), 300, 3);
    expect_same_graph(neighbors::knn_tiled(view, k, host).value(), neighbors::knn_cpu(view, k).value());
  }
}

TEST(KnnTensorEngine, AgreesWithTheCpuEngineUpToRounding) {
  const auto host = tessaloom_core::tensor::Device::cpu();
  const std::size_t n = 2000, d = 10, k = 8;
  const auto values = random_points(n, d, 4);
  const ArrayView2<float> view(values.data(), n, d);
  const auto tiled = neighbors::knn_tiled(view, k, host).value();
  const auto cpu = neighbors::knn_cpu(view, k).value();
  std::size_t same = 0;
  for (std::size_t i = 0; i < n * k; ++i) {
    // The tolerance is relative, plus an absolute term for distances near 0.
    ASSERT_NEAR(tiled.distances.flat()[i], cpu.distances.flat()[i], 1e-5f * (1 + cpu.distances.flat()[i]));
    same += tiled.indices.flat()[i] == cpu.indices.flat()[i];
  }
  // With n·k = 16000, more than 15840 indices must agree.
  EXPECT_GT(same, n * k * 99 / 100);  // only near-ties may swap
  // knn() on the host is the CPU engine.
  expect_same_graph(neighbors::knn(view, k, host).value(), cpu);
}

TEST(KnnTensorEngine, RowBlocksCoverEveryCell) {
  // More than 8192 cells: the squared-distance matrix comes in two blocks of rows.
  const auto host = tessaloom_core::tensor::Device::cpu();
  // 8200 cells are just over 8192, so the second block holds 8 rows.
  const auto values = symmetric_integer_points(4100, 2, 5);
  const ArrayView2<float> view(values.data(), 8200, 2);
  expect_same_graph(neighbors::knn_tiled(view, 4, host).value(), neighbors::knn_cpu(view, 4).value());
}

TEST(KnnTensorEngine, MakesTheSameChecks) {
  const auto host = tessaloom_core::tensor::Device::cpu();
  std::vector<float> values(12, 1.0f);
  // The three cases are an empty shape, k = 0 and k equal to the cell count. The tiled engine must
  // give the CPU engine's message for each.
  for (auto [rows, cols, k] : {std::tuple{0u, 3u, 1u}, {4u, 3u, 0u}, {4u, 3u, 4u}}) {
    const ArrayView2<float> view(values.data(), rows, cols);
    EXPECT_EQ(neighbors::knn_tiled(view, k, host).error().display(), knn_error(view, k));
  }
  // Index 7 is row 2, column 1.
  values[7] = std::numeric_limits<float>::infinity();
  EXPECT_EQ(neighbors::knn_tiled({values.data(), 4, 3}, 2, host).error().display(),
            "embedding must be finite in every coordinate, got inf");
  const ArrayView2<float> huge(nullptr, std::size_t{1} << 32, 1);
  EXPECT_EQ(neighbors::knn_tiled(huge, 1, host).error().display(), knn_error(huge, 1));
  // Squared distances beyond the largest float are refused by both engines alike.
  std::vector<float> far = {0.0f, 2e19f, 6e19f};
  const ArrayView2<float> overflowing(far.data(), 3, 1);
  EXPECT_EQ(neighbors::knn_tiled(overflowing, 1, host).error().display(), knn_error(overflowing, 1));
  EXPECT_NE(knn_error(overflowing, 1).find("squared distances fit in 32-bit floats"), std::string::npos);
}

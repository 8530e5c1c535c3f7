#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "core/neighbors/connectivities.hpp"

namespace neighbors = tessaloom_core::neighbors;
using tessaloom_core::Array2;
using tessaloom_core::ArrayView2;

TEST(SmoothKnnDistances, OneNeighbourStopsAtOnceAndTakesTheFloor) {
  // k = 1: psum = 1 = log2(2) at sigma = 1; the floor 0.001 * d / 2 only wins for large d.
  const std::vector<float> distances{2.0f, 5000.0f};
  const auto smoothing = neighbors::smooth_knn_distances(ArrayView2<float>(distances.data(), 2, 1));
  EXPECT_EQ(smoothing.rho, (std::vector<float>{2.0f, 5000.0f}));
  EXPECT_EQ(smoothing.sigma, (std::vector<float>{1.0f, 2.5f}));
}

TEST(SmoothKnnDistances, BisectionLimits) {
  // All distances 0: psum = k > log2(k + 1) at every step, so sigma halves 64 times, and the floor
  // (from the global mean) is 0.
  const std::vector<float> zeros{0.0f, 0.0f, 0.0f};
  const auto halved = neighbors::smooth_knn_distances(ArrayView2<float>(zeros.data(), 1, 3));
  EXPECT_EQ(halved.rho[0], 0.0f);
  EXPECT_EQ(halved.sigma[0], std::ldexp(1.0f, -64));
  // A NaN distance makes psum NaN: every step raises the lower bound and sigma doubles to 2^64;
  // the NaN floor does not replace it.
  const std::vector<float> with_nan{1.0f, std::numeric_limits<float>::quiet_NaN()};
  const auto doubled = neighbors::smooth_knn_distances(ArrayView2<float>(with_nan.data(), 1, 2));
  EXPECT_EQ(doubled.rho[0], 1.0f);
  EXPECT_EQ(doubled.sigma[0], std::ldexp(1.0f, 64));
}

TEST(Connectivities, ShapeMismatchNamesTheDistancesShape) {
  const neighbors::KnnGraph graph{Array2<std::uint32_t>(5, 3), Array2<float>(5, 4)};
  const auto result = neighbors::connectivities(graph);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().display(), "expected distances shaped (5, 3), got (5, 4)");
}

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "core/base/random.hpp"
#include "core/batch/harmony.hpp"

namespace harmony = tessaloom_core::harmony;
using tessaloom_core::Array2;

TEST(Harmony, StreamsAndBlockCount) {
  harmony::SplitMix64 stream(7);
  EXPECT_EQ(stream.next(), tessaloom_core::random::mix64(7 + 2 * tessaloom_core::random::kGoldenGamma));
  EXPECT_EQ(harmony::block_count(0.05f), 20u);
  EXPECT_EQ(harmony::block_count(2.0f), 1u);
  EXPECT_EQ(harmony::block_count(0.0f), SIZE_MAX);  // 1 / 0 is inf, saturated
}

// More clusters than distinct rows: once every minimum distance is 0 the scan falls through to cell 0,
// and duplicate centres keep their places in the Lloyd rounds.
TEST(Harmony, SeedingWithMoreClustersThanDistinctRows) {
  Array2<float> z(4, 2);
  for (std::size_t i = 0; i < 4; ++i) {
    z(i, 0) = i < 2 ? 1.0f : 0.0f;
    z(i, 1) = i < 2 ? 0.0f : 1.0f;
  }
  const Array2<float> centres = harmony::kmeans_centroids(z.view(), 5, 3);
  for (std::size_t c = 0; c < 5; ++c) {
    const bool first = centres(c, 0) == 1.0f && centres(c, 1) == 0.0f;
    const bool second = centres(c, 0) == 0.0f && centres(c, 1) == 1.0f;
    EXPECT_TRUE(first || second) << c;
  }
}

// A cluster without mass is skipped rather than failing the whole correction.
TEST(Harmony, AClusterWithoutMassIsSkipped) {
  const std::size_t n = 6;
  Array2<float> input(n, 2);
  Array2<float> r(n, 2);
  std::vector<std::uint32_t> labels(n);
  for (std::size_t i = 0; i < n; ++i) {
    input(i, 0) = static_cast<float>(i);
    input(i, 1) = static_cast<float>(i % 2) + 3.0f;
    labels[i] = static_cast<std::uint32_t>(i % 2);
    r(i, 0) = 1.0f;  // cluster 1 holds nothing
  }
  Array2<float> corrected;
  const auto status = harmony::ridge_correction(input.view(), r.view(), labels, 2, harmony::HarmonyParams{}, corrected);
  ASSERT_TRUE(status.ok()) << status.error().display();
  // The batch means of the second dimension (3 and 4) are pulled towards each other.
  float mean[2] = {0.0f, 0.0f};
  for (std::size_t i = 0; i < n; ++i) mean[i % 2] += corrected(i, 1) / 3.0f;
  EXPECT_LT(std::abs(mean[1] - mean[0]), 0.5f);
}

TEST(Harmony, RidgePivotsAreTestedAgainstTheirColumnsScale) {
  // Well scaled but tiny: solvable, although every pivot is far below 1e-12.
  const double tiny = 1e-20;
  const std::vector<double> small{2 * tiny, tiny, tiny, tiny, 1.2 * tiny, 0, tiny, 0, 1.2 * tiny};
  const auto inverse = harmony::invert_ridge(small, 3);
  ASSERT_TRUE(inverse.ok());
  EXPECT_NEAR(inverse.value()[0] * 2 * tiny + inverse.value()[1] * tiny + inverse.value()[2] * tiny, 1.0, 1e-9);
  // Without a penalty the intercept row is the sum of the batch rows: singular up to rounding.
  const std::vector<double> singular{1000.1, 600.07, 400.03, 600.07, 600.07, 0, 400.03, 0, 400.03};
  const auto refused = harmony::invert_ridge(singular, 3);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(std::string(refused.error().display()).rfind("harmony ridge must be a solvable system, got ", 0), 0u);
}

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "core/base/random.hpp"
#include "core/harmony/harmony.hpp"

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

namespace {

// k-means++ seeding and ten Lloyd rounds written plainly: every in-order distance of every cell to
// every centre, the first strictly smallest winning.
Array2<float> reference_kmeans(const Array2<float>& z, std::size_t k, std::uint64_t seed) {
  const std::size_t n = z.rows();
  const std::size_t d = z.cols();
  auto distance = [&](const float* a, const float* b) {
    float sum = 0.0f;
    for (std::size_t j = 0; j < d; ++j) sum += (a[j] - b[j]) * (a[j] - b[j]);
    return sum;
  };
  harmony::SplitMix64 stream(seed ^ 0x9E3779B9);
  std::vector<std::size_t> chosen{static_cast<std::size_t>(stream.next() % n)};
  std::vector<float> minimum(n, INFINITY);
  while (chosen.size() < k) {
    for (std::size_t i = 0; i < n; ++i) {
      const float e = distance(z.row(i).data(), z.row(chosen.back()).data());
      if (e < minimum[i]) minimum[i] = e;
    }
    float total = -0.0f;
    for (float m : minimum) total += m;
    float target = stream.next_unit() * std::fmax(total, 1e-30f);
    std::size_t next = 0;
    for (std::size_t i = 0; i < n; ++i) {
      target -= minimum[i];
      if (target <= 0.0f) {
        next = i;
        break;
      }
    }
    chosen.push_back(next);
  }
  Array2<float> centres(k, d);
  for (std::size_t c = 0; c < k; ++c) std::copy_n(z.row(chosen[c]).data(), d, centres.row(c).data());
  for (int round = 0; round < 10; ++round) {
    Array2<float> sums(k, d);
    std::vector<std::uint32_t> counts(k);
    for (std::size_t i = 0; i < n; ++i) {
      std::size_t best = 0;
      float best_distance = INFINITY;
      for (std::size_t c = 0; c < k; ++c) {
        const float e = distance(z.row(i).data(), centres.row(c).data());
        if (e < best_distance) {
          best = c;
          best_distance = e;
        }
      }
      ++counts[best];
      for (std::size_t j = 0; j < d; ++j) sums(best, j) += z(i, j);
    }
    for (std::size_t c = 0; c < k; ++c) {
      if (counts[c] == 0) continue;
      for (std::size_t j = 0; j < d; ++j) centres(c, j) = sums(c, j) / static_cast<float>(counts[c]);
    }
  }
  return centres;
}

}  // namespace

// The nearest centres come from a matrix product and an exact check of the close ones; the choice
// must be the one of the plain in-order distances, ties included (here many cells are repeats, so
// some seeded centres coincide). One chunk of cells keeps the reference's order of the Lloyd sums.
TEST(Harmony, LloydRoundsChooseAsThePlainDistancesDo) {
  const std::size_t n = 4000;
  const std::size_t d = 12;
  Array2<float> raw(n, d);
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t source = i % 3 == 0 ? (i / 3) % 40 : i;  // a third of the cells repeat 40 rows
    auto local = tessaloom_core::random::SeededRng::from_seed(source);
    for (std::size_t j = 0; j < d; ++j)
      raw(i, j) = static_cast<float>(local.uniform_double() - 0.5 + (j == source % d));
  }
  Array2<float> z;
  harmony::l2_normalise_rows(raw.view(), z);
  for (const std::size_t k : {7u, 60u}) {
    const Array2<float> fast = harmony::kmeans_centroids(z.view(), k, 11);
    const Array2<float> plain = reference_kmeans(z, k, 11);
    for (std::size_t e = 0; e < fast.size(); ++e)
      ASSERT_EQ(fast.flat()[e], plain.flat()[e]) << "k " << k << " at " << e;
  }
}

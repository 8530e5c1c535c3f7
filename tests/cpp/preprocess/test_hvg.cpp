/*
 * Tests for the helpers of highly-variable-gene selection and the IEEE total order they rank by: a
 * median that leaves its input untouched and sorts NaN last, top-n flagging with ties, signed
 * zeros and NaN, the input checks of the finish from streamed sums, and the per-gene partial sums
 * of a CSR block, compared between one thread and all threads.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "core/base/parallel.hpp"
#include "core/base/total_order.hpp"
#include "core/preprocess/hvg.hpp"
#include "tests/cpp/support/pool_sizes.hpp"

namespace hvg = tessaloom_core::preprocess::hvg;

namespace {
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
}  // namespace

TEST(HvgMedian, OddEvenAndEmpty) {
  const std::vector<double> even{1, 3, 2, 4};
  const std::vector<double> odd{3, 1, 2};
  // An even count averages the two middle values, 2 and 3; an odd count takes the middle one.
  EXPECT_EQ(hvg::median(even), 2.5);
  EXPECT_EQ(hvg::median(odd), 2.0);
  EXPECT_TRUE(std::isnan(hvg::median({})));
  EXPECT_EQ(even, (std::vector<double>{1, 3, 2, 4}));  // the input is not reordered
  // Total order: NaN sorts last, -0 before +0.
  const std::vector<double> with_nan{kNaN, 1, 2};
  // NaN sorts last, so the middle of 1, 2, NaN is 2.
  EXPECT_EQ(hvg::median(with_nan), 2.0);
  const std::vector<double> zeros{0.0, -0.0, 5.0};
  // -0 + +0 is +0 in IEEE arithmetic, so the average of the pair is positive zero.
  EXPECT_TRUE(std::signbit(hvg::median(std::vector<double>{0.0, -0.0})) == false);
  EXPECT_EQ(hvg::median(zeros), 0.0);
  EXPECT_FALSE(std::signbit(hvg::median(zeros)));
}

TEST(HvgSelectTop, TiesNanAndShortLists) {
  const std::vector<double> normalised{0.5, kNaN, 2.0, 2.0, -1.0, 1.0};
  // With n = 1 the cut is 2.0 and its tie at index 3 passes too; with n = 3 the cut is 1.0; with
  // more requested than genes every finite gene is flagged but the NaN is not.
  EXPECT_EQ(hvg::select_top(normalised, 1), (std::vector<std::uint8_t>{0, 0, 1, 1, 0, 0}));
  EXPECT_EQ(hvg::select_top(normalised, 3), (std::vector<std::uint8_t>{0, 0, 1, 1, 0, 1}));
  EXPECT_EQ(hvg::select_top(normalised, 99), (std::vector<std::uint8_t>{1, 0, 1, 1, 1, 1}));
  EXPECT_EQ(hvg::select_top(std::vector<double>{kNaN, kNaN}, 1), (std::vector<std::uint8_t>{0, 0}));
  // +0 ranks above -0 in the sort, but the comparison with the cut is IEEE: -0 >= +0.
  EXPECT_EQ(hvg::select_top(std::vector<double>{-0.0, 0.0, -1.0}, 1), (std::vector<std::uint8_t>{1, 1, 0}));
  // The cut is -inf: NaN genes count as -inf and are flagged too.
  EXPECT_EQ(hvg::select_top(std::vector<double>{-kInf, kNaN}, 1), (std::vector<std::uint8_t>{1, 1}));
}

// Mismatched sum and squared-sum lengths, and a count of zero cells, must each be reported as
// errors with these messages.
TEST(HvgRank, PreconditionsCheckedByTheStreamedFinish) {
  const std::vector<double> sums{1, 2};
  const std::vector<double> squared{1};
  EXPECT_EQ(hvg::highly_variable_genes_from_sums(sums, squared, 3, 1, hvg::Flavor::Seurat).error().display(),
            "expected one sum and one squared sum per gene, got 2 sums, 1 squared sums");
  EXPECT_EQ(hvg::highly_variable_genes_from_sums(sums, sums, 0, 1, hvg::Flavor::Seurat).error().display(),
            "expected at least one cell, got 0 cells");
}

TEST(TotalOrder, KeysFollowTheIeeeTotalOrder) {
  using tessaloom_core::total_order_key;
  // Keys must strictly increase along this list for both double and float; 1e-30 stays nonzero as
  // a float, so it still sorts above +0.
  const std::vector<double> ascending{-kNaN, -kInf, -1.0, -0.0, 0.0, 1e-30, kInf, kNaN};
  for (std::size_t i = 1; i < ascending.size(); ++i) {
    EXPECT_LT(total_order_key(ascending[i - 1]), total_order_key(ascending[i])) << i;
    EXPECT_LT(total_order_key(static_cast<float>(ascending[i - 1])), total_order_key(static_cast<float>(ascending[i])))
        << i;
  }
}

// One thread sums the whole block in storage order; integer counts make every order exact, so all
// threads give the same bits.
TEST(HvgPartialSums, OneThreadAndAllAgree) {
  const std::size_t n_rows = 5000;
  const std::size_t n_cols = 7;
  std::vector<std::int64_t> indptr{0};
  std::vector<std::int32_t> indices;
  std::vector<float> values;
  for (std::size_t r = 0; r < n_rows; ++r) {
    // Row r starts at column r mod 3 and steps by 2, so rows cycle through columns {0, 2, 4, 6},
    // {1, 3, 5} and {2, 4, 6}.
    for (std::size_t c = r % 3; c < n_cols; c += 2) {
      indices.push_back(static_cast<std::int32_t>(c));
      // Values (7r + c) mod 11 are integers from 0 to 10, so every double sum and squared sum is
      // exact.
      values.push_back(static_cast<float>((r * 7 + c) % 11));
    }
    indptr.push_back(static_cast<std::int64_t>(values.size()));
  }
  namespace block = tessaloom_core::preprocess::block;
  const auto [one, all] = tessaloom_test::one_thread_and_all([&] {
    return std::pair{
        tessaloom_core::parallel::thread_count(),
        block::hvg_partial_sums<std::int64_t, std::int32_t>(indptr, indices, values, n_cols, block::Summand::Value)
            .value()};
  });
  // The first run must really use a single thread, or the comparison would prove nothing.
  EXPECT_EQ(one.first, 1u);
  std::vector<double> serial(n_cols, 0.0);
  for (std::size_t e = 0; e < values.size(); ++e) serial[static_cast<std::size_t>(indices[e])] += values[e];
  EXPECT_EQ(one.second.sums, serial);
  EXPECT_EQ(one.second.sums, all.second.sums);
  EXPECT_EQ(one.second.squared_sums, all.second.squared_sums);
}

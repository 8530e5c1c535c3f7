/*
 * Checks the building blocks of marker statistics: Benjamini–Hochberg adjustment, the erfc behind
 * two-sided normal p-values, rank sums with tie counts, group and rest means, gene columns built
 * from CSR, and the entry sort. The rank-sum worked example yields z values of 0.408… and 0.387…,
 * which ErfcCody turns into p-values. SortEntries ties the radix sort to std::sort, both directly
 * and through the rank sums computed from each order.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "core/markers/comparison.hpp"
#include "core/markers/rank_sums.hpp"
#include "core/markers/wilcoxon.hpp"
#include "core/sparse/gene_columns.hpp"

namespace {

using namespace tessaloom_core;
using namespace tessaloom_core::markers;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

TEST(BenjaminiHochberg, WorkedExamples) {
  // Sorted as 0.01, 0.03, 0.04 with n = 3, the products p·n/rank are 0.03, 0.045 and 0.04. The
  // running minimum from the top lowers 0.045 to 0.04.
  EXPECT_EQ(benjamini_hochberg_f64(std::vector<double>{0.01, 0.04, 0.03}), (std::vector<double>{0.03, 0.04, 0.04}));
  // The NaN keeps its slot and is left out of the count, so n = 2: 0.2·2/1 = 0.4 and 0.5·2/2 =
  // 0.5.
  const auto with_nan = benjamini_hochberg_f64(std::vector<double>{kNaN, 0.5, 0.2});
  EXPECT_TRUE(std::isnan(with_nan[0]));
  EXPECT_EQ(with_nan[1], 0.5);
  EXPECT_EQ(with_nan[2], 0.4);
  // 0.6·2/1 = 1.2 and 0.9·2/2 = 0.9; the running minimum from the top gives 0.9 to both.
  EXPECT_EQ(benjamini_hochberg_f64(std::vector<double>{0.6, 0.9}), (std::vector<double>{0.9, 0.9}));
  EXPECT_EQ(benjamini_hochberg_f64(std::vector<double>{1.0, 1.0, 1.0}), (std::vector<double>{1.0, 1.0, 1.0}));
  EXPECT_TRUE(benjamini_hochberg_f64(std::vector<double>{}).empty());
  const double inf = std::numeric_limits<double>::infinity();
  // Infinities come back unchanged.
  const auto odd = benjamini_hochberg_f64(std::vector<double>{inf, kNaN, 3.0, -inf});
  EXPECT_EQ(odd[0], inf);
  EXPECT_EQ(odd[2], 1.0);  // the only finite value, clamped
  EXPECT_EQ(odd[3], -inf);
}

TEST(ErfcCody, WorkedExampleAndAgreementWithTheLibrary) {
  // The two-sided p of z = 0.5 / sqrt(1.5), within 2 ulp.
  EXPECT_NEAR(normal_two_sided_p(0.4082482904638631), 0.6830913983096086, 2.5e-16);
  EXPECT_NEAR(normal_two_sided_p(0.3872983346207417), 0.6985353583033387, 2.5e-16);
  // The scan runs from 0 to 27 in steps of 0.013, with a relative tolerance and a tiny absolute
  // floor for the range where erfc underflows.
  for (double x = 0.0; x < 27.0; x += 0.013) {
    const double expected = std::erfc(x);
    EXPECT_NEAR(erfc_cody(x), expected, 4e-15 * expected + 1e-300) << x;
  }
  // At 40, erfc lies below the smallest double, so the result is exactly 0.
  EXPECT_EQ(erfc_cody(40.0), 0.0);
}

// The worked example: four cells in groups 0, 0, 1, 1; values 3 (cell 0) and 1 (cell 2).
TEST(RankEntries, WorkedExample) {
  // The two implicit zeros (cells 1 and 3) share ranks 1 and 2, averaging 1.5 each; value 1 ranks
  // 3 and value 3 ranks 4. That gives group sums of 4 + 1.5 = 5.5 and 3 + 1.5 = 4.5, and the tie
  // sum 2³ − 2 = 6.
  std::vector<Entry> entries{make_entry(3.0f, 0), make_entry(1.0f, 1)};
  const std::vector<std::uint64_t> sizes{2, 2};
  const RankSums ranked = rank_entries(entries, sizes, 4);
  EXPECT_EQ(ranked.rank_sums, (std::vector<double>{5.5, 4.5}));
  EXPECT_EQ(ranked.tie_sum, 6.0);
  // The expected sum is 2·5/2 = 5. With tie correction the variance is (4/12)(5 − 6/12) = 1.5, so
  // z = 0.5/√1.5; without it the variance is 5/3, giving 0.387….
  EXPECT_NEAR(rank_sum_z(5.5, 2, 4, 6.0, true), 0.4082482904638631, 1e-16);
  EXPECT_NEAR(rank_sum_z(4.5, 2, 4, 6.0, true), -0.4082482904638631, 1e-16);
  EXPECT_NEAR(rank_sum_z(5.5, 2, 4, 6.0, false), 0.3872983346207417, 1e-16);
}

TEST(RankEntries, NegativesBelowZerosAndEveryNanOnTop) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // Code 0 holds -2 and a negative NaN, code 1 holds 5 and a positive NaN; one implicit zero each.
  std::vector<Entry> entries{make_entry(-nan, 0), make_entry(5.0f, 1), make_entry(-2.0f, 0), make_entry(nan, 1)};
  const std::vector<std::uint64_t> sizes{3, 3};
  const RankSums ranked = rank_entries(entries, sizes, 6);
  // Ranks: -2 -> 1, zeros -> 2.5 (twice), 5 -> 4, the NaNs -> 5 and 6 in some order.
  EXPECT_EQ(ranked.rank_sums[0] + ranked.rank_sums[1], 21.0);
  EXPECT_TRUE(ranked.rank_sums[0] == 1.0 + 2.5 + 5.0 || ranked.rank_sums[0] == 1.0 + 2.5 + 6.0);
  EXPECT_EQ(ranked.tie_sum, 6.0);  // only the zero block ties
}

TEST(RankEntries, ZDegenerateCasesBecomeZero) {
  EXPECT_EQ(rank_sum_z(1.0, 1, 1, 0.0, true), 0.0);     // n = 1
  EXPECT_EQ(rank_sum_z(0.0, 0, 10, 0.0, true), 0.0);    // empty group
  // With every cell in one group the other group is empty, so the variance is 0.
  EXPECT_EQ(rank_sum_z(55.0, 10, 10, 990.0, true), 0.0);  // all cells in one group
}

TEST(GroupMeans, EmptyGroupsAndRests) {
  const std::vector<std::uint64_t> sizes{0, 3};
  // The empty group 0 gets mean 0 instead of dividing by zero. The rest of group 0 is group 1 (6/3
  // = 2), and the rest of group 1 is empty, so it also gets 0.
  const GroupMeans means = GroupMeans::from_sums({{0.0}, {6.0}}, 3, sizes);
  EXPECT_EQ(means.group_means[0][0], 0.0);
  EXPECT_EQ(means.group_means[1][0], 2.0);
  EXPECT_EQ(means.rest_means[0][0], 2.0);
  EXPECT_EQ(means.rest_means[1][0], 0.0);
}

TEST(GeneColumns, CountingSortKeepsCellAndStoredOrder) {
  // Row 0 stores columns 2, 0, 2 with values 1, 2, 3; row 1 is empty; row 2 stores columns 1, 0
  // with values 4, 5. Gene 0 therefore holds rows 0 and 2, and gene 2 keeps row 0's two duplicates
  // in stored order.
  auto matrix = sparse::CsrMatrix::create({0, 3, 3, 5}, {2, 0, 2, 1, 0}, {1, 2, 3, 4, 5}, 4).value();
  const sparse::GeneColumns columns = sparse::GeneColumns::from_csr(matrix);
  ASSERT_EQ(columns.n_genes(), 4u);
  ASSERT_EQ(columns.gene(0).size(), 2u);
  EXPECT_EQ(columns.gene(0)[0].row, 0u);
  EXPECT_EQ(columns.gene(0)[1].row, 2u);
  ASSERT_EQ(columns.gene(2).size(), 2u);
  EXPECT_EQ(columns.gene(2)[0].value, 1.0f);
  EXPECT_EQ(columns.gene(2)[1].value, 3.0f);
  EXPECT_TRUE(columns.gene(3).empty());
}

TEST(SortEntries, RadixAndComparisonSortsAgree) {
  std::vector<Entry> entries;
  std::uint32_t state = 12345;
  for (int i = 0; i < 5000; ++i) {
    state = state * 1664525u + 1013904223u;
    // Values are multiples of 1/64 in [−32, 32), and zero is replaced by 1.
    const float value = static_cast<float>(static_cast<int>(state >> 20) - 2048) / 64.0f;
    entries.push_back(make_entry(value == 0.0f ? 1.0f : value, state & 7u));
  }
  std::vector<Entry> expected = entries;
  std::sort(expected.begin(), expected.end());
  std::vector<Entry> buffer;
  sort_entries(entries, buffer);
  for (std::size_t i = 0; i < entries.size(); ++i) EXPECT_EQ(entry_key(entries[i]), entry_key(expected[i]));
  // 8 groups of 1000 make 8000 cells, more than the 5000 stored entries.
  const std::vector<std::uint64_t> sizes(8, 1000);
  const RankSums a = rank_sorted(entries, sizes, 8000);
  const RankSums b = rank_sorted(expected, sizes, 8000);
  EXPECT_EQ(a.rank_sums, b.rank_sums);
  EXPECT_EQ(a.tie_sum, b.tie_sum);
}

}  // namespace

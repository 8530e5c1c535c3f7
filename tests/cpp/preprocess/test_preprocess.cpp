/*
 * Tests the preprocessing helpers behind filtering, normalisation and scaling. It covers the
 * serial and block medians under the float total order, the inclusive threshold mask, the column
 * moments, and the checked scaling of a sparse block into a dense buffer. Several tests build the
 * expected answer from the serial column-sum helpers and require the block path to match it
 * exactly. A change of summation or sorting order in either path therefore shows up here.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "core/preprocess/filter.hpp"
#include "core/preprocess/normalize.hpp"
#include "core/preprocess/normalize_inplace.hpp"
#include "core/preprocess/scale.hpp"
#include "core/preprocess/scale_dense.hpp"

namespace filter = tessaloom_core::preprocess::filter;
namespace block = tessaloom_core::preprocess::block;
namespace normalize = tessaloom_core::preprocess::normalize;
namespace scale = tessaloom_core::preprocess::scale;

namespace {
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();
}  // namespace

TEST(Median, BothFormsAgreeInTheTotalOrder) {
  // NaN sorts last (positive NaN) or first (negative), -0 before +0; even counts average in float.
  const std::vector<std::vector<float>> cases{{4, 10, 6},           {4, 10},        {kNaN, 1, 2}, {-kNaN, 1, 2},
                                              {-0.0f, 0.0f, -0.0f}, {3e38f, 3e38f}, {5}};
  // Traced: {4, 10} averages to 7. {NaN, 1, 2} sorts to 1, 2, NaN, so 2 is the middle. {-NaN, 1,
  // 2} sorts to -NaN, 1, 2, so 1 is the middle. {-0, 0, -0} sorts to -0, -0, +0, giving -0. {3e38,
  // 3e38} gives infinity because their float sum exceeds the largest float before it is halved.
  const std::vector<float> expected{6, 7, 2, 1, -0.0f, kInf, 5};
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const float serial = *normalize::median(cases[i]);
    const float parallel = *block::median_of(cases[i]);
    // Bit patterns are compared rather than values, so -0 and +0 are told apart where == would
    // treat them as equal.
    EXPECT_EQ(std::bit_cast<std::uint32_t>(serial), std::bit_cast<std::uint32_t>(expected[i])) << i;
    EXPECT_EQ(std::bit_cast<std::uint32_t>(parallel), std::bit_cast<std::uint32_t>(expected[i])) << i;
  }
  // An empty input gives no median rather than a number.
  EXPECT_FALSE(normalize::median({}).has_value());
  EXPECT_FALSE(block::median_of({}).has_value());
}

TEST(Median, LargeInputsSortInParallelToTheSerialAnswer) {
  // An odd count leaves one middle element, so no averaging can hide a difference between the
  // parallel and serial sorts. The NaN at index 17 checks that both sorts place it the same way.
  std::vector<float> values(200001);
  for (std::size_t i = 0; i < values.size(); ++i) values[i] = static_cast<float>((i * 7919) % 100003) * 0.5f;
  values[17] = kNaN;
  EXPECT_EQ(*block::median_of(values), *normalize::median(values));
}

TEST(ThresholdMask, InclusiveComparisonsAndTheExactlyOneRule) {
  const std::vector<float> totals{3, 2.5f, kNaN, -1};
  const std::vector<std::uint64_t> counts{2, 0, 1, 3};
  // The first threshold is compared with the counts: {2, 0, 1, 3} >= 2 gives {1, 0, 0, 1}.
  EXPECT_EQ(filter::threshold_mask(totals, counts, {2, std::nullopt}, "n").value(), (filter::Mask{1, 0, 0, 1}));
  // The second threshold is compared with the totals, inclusively: 3 and 2.5 pass against 2.5,
  // while the NaN total and -1 fail.
  EXPECT_EQ(filter::threshold_mask(totals, counts, {std::nullopt, 2.5f}, "n").value(), (filter::Mask{1, 1, 0, 0}));
  // A NaN threshold passes nothing, as an ordered comparison with NaN is false.
  EXPECT_EQ(filter::threshold_mask(totals, counts, {std::nullopt, kNaN}, "n").value(), (filter::Mask{0, 0, 0, 0}));
  // Giving both thresholds or neither is an error, and the message begins with the name passed as
  // the last argument.
  EXPECT_EQ(filter::threshold_mask(totals, counts, {0, 1.0f}, "min_x/min_counts").error().display(),
            "min_x/min_counts must be exactly one of the two, got both");
  EXPECT_EQ(filter::threshold_mask(totals, counts, {}, "min_x/min_counts").error().display(),
            "min_x/min_counts must be exactly one of the two, got neither");
}

TEST(GeneMoments, ImplicitZerosNeverGoNegative) {
  // Column 0 stored three times in two rows: n_rows - c_j saturates at 0.
  scale::ColumnSums first(1);
  for (const float v : {1.0f, 2.0f, 4.0f}) first.add(0, v);
  // The mean divides the stored sum by the row count, not by the number of stored values: (1 + 2 +
  // 4) / 2 = 3.5.
  const auto means = scale::means_of(first, 2);
  scale::ColumnSums second(1);
  for (const float v : {1.0f, 2.0f, 4.0f}) second.add(0, scale::squared_deviation(v, means[0]));
  const auto deviations = scale::deviations_of(first, second, means, 2);
  EXPECT_EQ(means[0], 3.5f);
  // The squared deviations 6.25 + 2.25 + 0.25 give 8.75, and the expected result is its square
  // root. So the saturated implicit-zero count adds no (0 - mean)^2 term.
  EXPECT_EQ(deviations[0], static_cast<float>(std::sqrt(8.75)));
}

TEST(GeneMoments, BlockMomentsOfOneBlockEqualTheSerialRule) {
  // Three rows (one row block), int64 offsets and uint32 columns.
  const std::vector<std::int64_t> indptr{0, 2, 2, 4};
  const std::vector<std::uint32_t> indices{0, 2, 0, 1};
  const std::vector<float> values{1.5f, 2.0f, 0.25f, 7.0f};
  const auto moments = block::gene_moments<std::int64_t, std::uint32_t>(indptr, indices, values, 3).value();
  scale::ColumnSums first(3);
  for (std::size_t k = 0; k < values.size(); ++k) first.add(indices[k], values[k]);
  const auto means = scale::means_of(first, 3);
  scale::ColumnSums second(3);
  for (std::size_t k = 0; k < values.size(); ++k) {
    second.add(indices[k], scale::squared_deviation(values[k], means[indices[k]]));
  }
  // Exact equality is required, not a tolerance.
  EXPECT_EQ(moments.means, means);
  EXPECT_EQ(moments.deviations, scale::deviations_of(first, second, means, 3));
}

TEST(ScaleIntoWith, ChecksTheOutputAndTheSuppliedMoments) {
  const std::vector<std::int32_t> indptr{0, 1, 2};
  const std::vector<std::int32_t> indices{0, 1};
  const std::vector<float> values{1, 2};
  const std::vector<float> two{0, 0};
  const std::vector<float> ones{1, 1};
  const std::vector<float> three{0, 0, 0};
  // Fixes a 2-by-2 input, an empty fifth argument and unit deviations, varying only the means and
  // the output buffer.
  auto fill = [&](const std::vector<float>& means, std::vector<float>& out) {
    return block::scale_into_with<std::int32_t, std::int32_t>(indptr, indices, values, 2, {}, means, ones, out);
  };
  std::vector<float> short_out(3);
  // Two rows by two columns need 4 output values, so a buffer of 3 is refused.
  EXPECT_EQ(fill(two, short_out).error().display(), "expected an output of 4 values, got 3 values");
  std::vector<float> out(4);
  // With a buffer of the right size, 3 means against 2 columns are refused, and the message
  // reports both lengths.
  EXPECT_EQ(fill(three, out).error().display(), "expected 2 means and deviations, got 3 means, 2 deviations");
  ASSERT_TRUE(fill(two, out).ok());
  // Zero means and unit deviations leave the values as stored: row 0 gets 1 in column 0, row 1
  // gets 2 in column 1, and the other cells are 0.
  EXPECT_EQ(out, (std::vector<float>{1, 0, 0, 2}));
}

/*
 * Checks the compressed-row matrix. from_dense stores NaN, drops zeros of either sign, and refuses
 * a buffer whose length is not rows times columns. densify_rows fills a row-major dense block in
 * which a later duplicate column overwrites an earlier one, and an end past the last row is cut
 * back.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "core/sparse/csr_matrix.hpp"

using tessaloom_core::sparse::CsrMatrix;

TEST(CsrMatrix, FromDenseKeepsNaNDropsSignedZeros) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const std::vector<float> dense{0.0f, nan, -0.0f, 5.0f};
  // Row 0 {0, NaN} keeps the NaN at column 1, and row 1 {-0, 5} keeps 5 at column 1, so the
  // offsets are {0, 1, 2}.
  auto matrix = CsrMatrix::from_dense(dense, 2, 2);
  ASSERT_TRUE(matrix.ok());
  EXPECT_EQ(std::vector<std::uint32_t>(matrix.value().indptr().begin(), matrix.value().indptr().end()),
            (std::vector<std::uint32_t>{0, 1, 2}));
  EXPECT_EQ(std::vector<std::uint32_t>(matrix.value().indices().begin(), matrix.value().indices().end()),
            (std::vector<std::uint32_t>{1, 1}));
  EXPECT_TRUE(std::isnan(matrix.value().values()[0]));
  EXPECT_EQ(matrix.value().values()[1], 5.0f);
}

TEST(CsrMatrix, FromDenseRefusesWrongLength) {
  const std::vector<float> dense(5, 1.0f);
  auto matrix = CsrMatrix::from_dense(dense, 2, 3);
  ASSERT_FALSE(matrix.ok());
  // Two rows of 3 columns need 6 values.
  EXPECT_EQ(matrix.error().display(), "expected 6 values, got 5 values");
}

TEST(CsrMatrix, DensifyRowsClampsEndAndLaterDuplicateWins) {
  auto matrix = CsrMatrix::create({0, 2, 2, 3}, {4, 4, 0}, {1.0f, 2.0f, 7.0f}, 5);
  ASSERT_TRUE(matrix.ok());
  // Row 0 stores column 4 twice, first 1 then 2, and its dense form holds 2.
  const auto first = matrix.value().densify_rows(0, 1);
  EXPECT_EQ(first, (std::vector<float>{0, 0, 0, 0, 2.0f}));
  // End 100 is cut back to the 3 rows, so only row 2 comes back, with 7 at column 0.
  EXPECT_EQ(matrix.value().densify_rows(2, 100), (std::vector<float>{7.0f, 0, 0, 0, 0}));
  // Equal begin and end yield an empty vector.
  EXPECT_TRUE(matrix.value().densify_rows(3, 3).empty());
}

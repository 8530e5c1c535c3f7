#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "core/diffusion/subspace_iteration.hpp"

namespace diffusion = tessaloom_core::diffusion;
using tessaloom_core::Array2;

TEST(DiffusionSelection, KeepsTheLargestMagnitudesThenSortsByValue) {
  // 0.5 and -0.5 both kept, the positive first; the cut through the tie of |0.3| keeps index 2.
  const std::vector<double> values{0.1, -0.5, 0.3, 0.5, -0.3, 0.9};
  EXPECT_EQ(diffusion::leading_by_magnitude(values, 4), (std::vector<std::size_t>{5, 3, 2, 1}));
  EXPECT_EQ(diffusion::leading_by_magnitude(values, 3), (std::vector<std::size_t>{5, 3, 1}));
  // Equal values keep their Jacobi order.
  const std::vector<double> ties{0.2, 0.7, 0.7, 0.2};
  EXPECT_EQ(diffusion::leading_by_magnitude(ties, 4), (std::vector<std::size_t>{1, 2, 0, 3}));
}

TEST(DiffusionSigns, FirstEntryOfLargestMagnitudeBecomesNonNegative) {
  Array2<float> columns(std::vector<float>{-2.0f, 1.0f, 0.0f,  //
                                           2.0f, -3.0f, 0.0f,  //
                                           1.0f, 3.0f, 0.0f},
                        3, 3);
  diffusion::fix_component_signs(columns);
  // Column 0: -2 comes first among |2|, so it flips; column 1: -3 first among |3|, flips; zeros stay.
  EXPECT_EQ(columns.flat()[0], 2.0f);
  EXPECT_EQ(columns.flat()[4], 3.0f);
  EXPECT_EQ(columns.flat()[7], -3.0f);
  EXPECT_FALSE(std::signbit(columns.flat()[2]));
}

TEST(DiffusionStartBlock, FixedValuesInTheHalfOpenUnitInterval) {
  const Array2<float> a = diffusion::start_block(100, 7);
  const Array2<float> b = diffusion::start_block(100, 7);
  for (std::size_t k = 0; k < a.size(); ++k) {
    EXPECT_EQ(a.flat()[k], b.flat()[k]);
    EXPECT_GE(a.flat()[k], -1.0f);
    EXPECT_LT(a.flat()[k], 1.0f);
    // A step of 2^-23.
    EXPECT_EQ(std::fmod((a.flat()[k] + 1.0f) * 8388608.0f, 1.0f), 0.0f);
  }
  // A longer block starts with the same words.
  EXPECT_EQ(diffusion::start_block(200, 7).flat()[699], a.flat()[699]);
}

TEST(DiffusionWhiten, OrthonormalColumnsAndAZeroColumnForADependentOne) {
  // Column 2 = column 0 + column 1: its direction has no variance left and comes out as zeros.
  const std::size_t n = 50;
  std::vector<float> values(n * 3);
  for (std::size_t i = 0; i < n; ++i) {
    values[i * 3] = std::sin(static_cast<float>(i));
    values[i * 3 + 1] = std::cos(static_cast<float>(3 * i));
    values[i * 3 + 2] = values[i * 3] + values[i * 3 + 1];
  }
  const Array2<float> y(std::move(values), n, 3);
  const auto q = diffusion::orthonormalize(y);
  ASSERT_TRUE(q.ok());
  double gram[3][3] = {};
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t a = 0; a < 3; ++a) {
      for (std::size_t b = 0; b < 3; ++b) gram[a][b] += double(q.value()(i, a)) * q.value()(i, b);
    }
  }
  int unit = 0;
  int zero = 0;
  for (std::size_t a = 0; a < 3; ++a) {
    if (std::fabs(gram[a][a] - 1.0) < 1e-5) ++unit;
    if (gram[a][a] < 1e-12) ++zero;
  }
  EXPECT_EQ(unit, 2);
  EXPECT_EQ(zero, 1);
}

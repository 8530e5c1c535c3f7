#include <gtest/gtest.h>

#include <cstddef>
#include <limits>
#include <stdexcept>
#include <vector>

#include "core/base/array.hpp"

using tessaloom_core::Array2;

TEST(Array2, TakesOverABufferOfExactlyRowsTimesColumns) {
  const Array2<float> array(std::vector<float>{1, 2, 3, 4, 5, 6}, 2, 3);
  EXPECT_EQ(array(1, 2), 6.0f);
  EXPECT_EQ(Array2<float>(std::vector<float>{}, 0, 5).size(), 0u);
}

TEST(Array2, RefusesABufferOfAnyOtherLength) {
  // Rows reaching past the buffer, a buffer longer than the shape, and a shape whose size wraps around.
  EXPECT_THROW(Array2<float>(std::vector<float>(5), 2, 3), std::logic_error);
  EXPECT_THROW(Array2<float>(std::vector<float>(7), 2, 3), std::logic_error);
  const std::size_t half = std::size_t{1} << (std::numeric_limits<std::size_t>::digits / 2);
  EXPECT_THROW(Array2<float>(std::vector<float>(), half, half), std::logic_error);
}

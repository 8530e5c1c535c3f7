/*
 * Measures float_math::exp_float and log_float against double-precision std::exp and std::log, in
 * units in the last place of the float result, over sweeps of their inputs. It also pins their
 * special values: overflow to infinity, underflow to zero, NaN passed through, and NaN for a
 * non-positive log argument.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>

#include "core/base/float_exp_log.hpp"

namespace float_math = tessaloom_core::float_math;

namespace {

// Distance in units in the last place between a float and the correctly rounded exact value.
double ulp_error(float value, double exact) {
  // The unit is the gap from the correctly rounded exact value to its neighbour in the direction
  // of the result, so an error of one float step counts as about 1.0.
  const float rounded = static_cast<float>(exact);
  // A result equal to the correctly rounded float counts as zero even though the exact double
  // differs.
  if (value == rounded) return 0.0;
  const float next = std::nextafter(rounded, value);
  return std::abs(static_cast<double>(value) - exact) / std::abs(static_cast<double>(next) - rounded);
}

}  // namespace

TEST(FloatExpLog, ExpWithinTwoUlpOverItsRange) {
  double worst = 0.0;
  // A step of 0.000731 gives about 262,000 samples between -103, near the smallest subnormal
  // result, and 88.7, just below overflow.
  for (float x = -103.0f; x < 88.7f; x += 0.000731f) {
    worst = std::max(worst, ulp_error(float_math::exp_float(x), std::exp(static_cast<double>(x))));
  }
  EXPECT_LE(worst, 2.0);
  EXPECT_EQ(float_math::exp_float(0.0f), 1.0f);
  EXPECT_EQ(float_math::exp_float(89.0f), std::numeric_limits<float>::infinity());
  EXPECT_EQ(float_math::exp_float(-110.0f), 0.0f);
  EXPECT_EQ(float_math::exp_float(-std::numeric_limits<float>::infinity()), 0.0f);
  EXPECT_TRUE(std::isnan(float_math::exp_float(std::numeric_limits<float>::quiet_NaN())));
  // The largest finite results and subnormal ones.
  EXPECT_LE(ulp_error(float_math::exp_float(88.72f), std::exp(static_cast<double>(88.72f))), 2.0);
  EXPECT_LE(ulp_error(float_math::exp_float(-100.0f), std::exp(static_cast<double>(-100.0f))), 2.0);
}

TEST(FloatExpLog, LogWithinTwoUlpOverItsRange) {
  double worst = 0.0;
  // Stepping the bit pattern by 9973 from 1, the smallest subnormal, up to infinity's pattern
  // gives about 214,000 samples spread evenly across all exponents of the positive finite floats.
  for (std::uint32_t bits = 1; bits < 0x7f800000u; bits += 9973) {
    const float x = std::bit_cast<float>(bits);
    worst = std::max(worst, ulp_error(float_math::log_float(x), std::log(static_cast<double>(x))));
  }
  EXPECT_LE(worst, 2.0);
  EXPECT_EQ(float_math::log_float(1.0f), 0.0f);
  EXPECT_EQ(float_math::log_float(std::numeric_limits<float>::infinity()), std::numeric_limits<float>::infinity());
  // log of zero is NaN here, not the -infinity that std::log gives.
  EXPECT_TRUE(std::isnan(float_math::log_float(0.0f)));
  EXPECT_TRUE(std::isnan(float_math::log_float(-1.0f)));
}

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/markers/t_test.hpp"

namespace {

using namespace tessaloom_core::markers;

TEST(LnGamma, TheApproximationsOwnValueAtOneHalf) {
  EXPECT_EQ(ln_gamma(0.5), 0.5723649429246995);
  EXPECT_NEAR(ln_gamma(10.0), std::lgamma(10.0), 1e-12);
}

TEST(StudentT, TailProbabilities) {
  const double inf = std::numeric_limits<double>::infinity();
  EXPECT_TRUE(std::isnan(t_test_p_value(std::nan(""), 3.0)));
  EXPECT_TRUE(std::isnan(t_test_p_value(1.0, 0.0)));
  EXPECT_EQ(t_test_p_value(inf, 3.0), 0.0);
  EXPECT_EQ(t_test_p_value(0.0, 3.0), 1.0);
  // One degree of freedom is the Cauchy distribution: p = 1 - 2 atan(|t|) / pi.
  for (const double t : {0.1, 1.0, 4.0, 30.0}) {
    EXPECT_NEAR(t_test_p_value(t, 1.0), 1.0 - 2.0 * std::atan(t) / M_PI, 1e-12) << t;
  }
  // Two degrees of freedom: p = 1 - |t| / sqrt(t^2 + 2).
  for (const double t : {0.3, 2.0, 9.0}) {
    EXPECT_NEAR(t_test_p_value(t, 2.0), 1.0 - t / std::sqrt(t * t + 2.0), 1e-12) << t;
  }
}

}  // namespace

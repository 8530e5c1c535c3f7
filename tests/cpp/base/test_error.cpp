/*
 * Checks the text produced by float formatting and by the error types. float_text gives the
 * shortest decimal for a value, never in exponent form, and each Error factory has a fixed display
 * sentence and a debug-style diagnostic.
 */
#include <gtest/gtest.h>

#include <limits>

#include "core/base/error.hpp"
#include "core/base/format.hpp"

using tessaloom_core::Error;
using tessaloom_core::format::float_text;

TEST(FloatText, ShortestDecimalWithoutExponent) {
  EXPECT_EQ(float_text(2.5f), "2.5");
  EXPECT_EQ(float_text(-1.0f), "-1");
  EXPECT_EQ(float_text(-0.0f), "-0");
  EXPECT_EQ(float_text(0.1f), "0.1");
  // The double overload is shortest for its own type too, so 0.1 as a double prints the same as
  // 0.1f.
  EXPECT_EQ(float_text(0.1), "0.1");
  EXPECT_EQ(float_text(1e-7f), "0.0000001");
  EXPECT_EQ(float_text(123456.0f), "123456");
  // Large magnitudes are written out in full digits instead of with an exponent.
  EXPECT_EQ(float_text(-3e38f), "-300000000000000000000000000000000000000");
  EXPECT_EQ(float_text(1.5e10), "15000000000");
  EXPECT_EQ(float_text(std::numeric_limits<float>::quiet_NaN()), "NaN");
  EXPECT_EQ(float_text(std::numeric_limits<float>::infinity()), "inf");
  EXPECT_EQ(float_text(-std::numeric_limits<double>::infinity()), "-inf");
  // The smallest subnormal float also prints as its shortest decimal, 1e-45 written out in full.
  EXPECT_EQ(float_text(std::numeric_limits<float>::denorm_min()), "0.000000000000000000000000000000000000000000001");
}

TEST(Error, DisplayTexts) {
  EXPECT_EQ(Error::shape("indptr starting at 0", "indptr starting at 3").display(),
            "expected indptr starting at 0, got indptr starting at 3");
  // An empty received value leaves the message ending in 'got ' with nothing after it.
  EXPECT_EQ(Error::invalid_parameter("device", "one of auto, gpu, cpu", "").display(),
            "device must be one of auto, gpu, cpu, got ");
  EXPECT_EQ(Error::no_gpu().display(), "no Metal device is available on this machine");
  EXPECT_EQ(Error::kernel("knn_tiled_d8_k5", "syntax error").display(), "Metal kernel knn_tiled_d8_k5: syntax error");
  EXPECT_EQ(Error::not_converged("Jacobi eigenvalue iteration", 60).display(),
            "Jacobi eigenvalue iteration did not converge after 60 iterations");
  // A wrapped TensorError displays its own message unchanged.
  EXPECT_EQ(Error(tessaloom_core::error::TensorError{"shape mismatch"}).display(), "shape mismatch");
  EXPECT_EQ(Error::no_gpu().diagnostic(), "NoGpu");
  // diagnostic() prints the variant name with its fields, with strings quoted.
  EXPECT_EQ(Error::not_converged("x", 3).diagnostic(), "NotConverged { operation: \"x\", iterations: 3 }");
}

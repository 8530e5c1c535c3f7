// Single-precision exp and log written without branches, so that loops over arrays of them
// vectorise (the C library's expf and logf are calls the compiler cannot widen without fast-math).
//
// exp: x = n ln 2 + r with |r| <= ln 2 / 2 (n rounded to nearest; ln 2 split in two parts so that
// n ln 2 is exact), e^r by a degree-7 polynomial (the Cephes coefficients), then scaled by 2^n in
// two exact steps so that results near the overflow and in the subnormal range are right.
// log: x = 2^e m with m in [sqrt(1/2), sqrt(2)), log(1 + f) for f = m - 1 by the Cephes polynomial,
// plus e ln 2 in two parts. Both are within 2 ulp of the exact value over their whole range; every
// operation is element-wise, so any vector width gives the same bits as scalar code.
//
// Special cases are chosen by bit masks rather than conditional expressions: with floating-point
// traps honoured, the compiler does not turn a conditional on a float comparison into a vector
// select.
#pragma once

#include <bit>
#include <cstdint>

namespace tessaloom_core::float_math {

// `when` where the condition holds, else `otherwise`: a select that vectorises.
inline float select(bool condition, float when, float otherwise) {
  const std::uint32_t mask = 0u - static_cast<std::uint32_t>(condition);
  return std::bit_cast<float>((std::bit_cast<std::uint32_t>(when) & mask) |
                              (std::bit_cast<std::uint32_t>(otherwise) & ~mask));
}

inline std::int32_t select(bool condition, std::int32_t when, std::int32_t otherwise) {
  const std::int32_t mask = -static_cast<std::int32_t>(condition);
  return (when & mask) | (otherwise & ~mask);
}

namespace detail {

constexpr float kInfinity = std::bit_cast<float>(0x7f800000u);
constexpr float kQuietNan = std::bit_cast<float>(0x7fc00000u);

}  // namespace detail

// e^x; NaN stays NaN, beyond the float range inf or 0.
inline float exp_float(float x) {
  constexpr float kOverflow = 88.72283935546875f;  // e^x > FLT_MAX above this
  constexpr float kUnderflow = -103.972084f;       // e^x < half the smallest subnormal below this
  constexpr float kLog2e = 1.44269504088896341f;
  constexpr float kRound = 12582912.0f;  // 1.5 * 2^23: adding and subtracting it rounds to an integer
  constexpr float kLn2High = 0.693359375f;
  constexpr float kLn2Low = -2.12194440e-4f;
  const bool is_nan = x != x;
  const bool overflows = x > kOverflow;
  const bool underflows = x < kUnderflow;
  const float clamped = select(is_nan | overflows | underflows, 0.0f, x);
  const float n = (clamped * kLog2e + kRound) - kRound;
  const float r = (clamped - n * kLn2High) - n * kLn2Low;
  const float r2 = r * r;
  float p = 1.9875691500e-4f;
  p = p * r + 1.3981999507e-3f;
  p = p * r + 8.3334519073e-3f;
  p = p * r + 4.1665795894e-2f;
  p = p * r + 1.6666665459e-1f;
  p = p * r + 5.0000001201e-1f;
  p = (p * r2 + r) + 1.0f;
  const auto exponent = static_cast<std::int32_t>(n);
  const std::int32_t half = exponent >> 1;
  const float scale_a = std::bit_cast<float>(static_cast<std::uint32_t>(half + 127) << 23);
  const float scale_b = std::bit_cast<float>(static_cast<std::uint32_t>(exponent - half + 127) << 23);
  const float result = (p * scale_a) * scale_b;
  return select(is_nan, x, select(overflows, detail::kInfinity, select(underflows, 0.0f, result)));
}

// ln x for x > 0 (subnormals included), inf for inf, NaN for NaN, zero and negative x.
inline float log_float(float x) {
  constexpr float kSmallestNormal = 1.17549435e-38f;
  constexpr float kSqrtHalf = 0.707106781186547524f;
  const bool tiny = x < kSmallestNormal;
  const float scaled = select(tiny, x * 8388608.0f, x);  // 2^23 brings subnormals into the normal range
  const std::uint32_t bits = std::bit_cast<std::uint32_t>(scaled);
  const std::int32_t biased = static_cast<std::int32_t>(bits >> 23) - 126;
  const float m = std::bit_cast<float>((bits & 0x007fffffu) | 0x3f000000u);  // in [0.5, 1)
  const bool low = m < kSqrtHalf;
  const std::int32_t exponent = biased - select(tiny, 23, 0) - select(low, 1, 0);
  const float f = select(low, (m + m) - 1.0f, m - 1.0f);
  const float z = f * f;
  float p = 7.0376836292e-2f;
  p = p * f - 1.1514610310e-1f;
  p = p * f + 1.1676998740e-1f;
  p = p * f - 1.2420140846e-1f;
  p = p * f + 1.4249322787e-1f;
  p = p * f - 1.6668057665e-1f;
  p = p * f + 2.0000714765e-1f;
  p = p * f - 2.4999993993e-1f;
  p = p * f + 3.3333331174e-1f;
  const auto e = static_cast<float>(exponent);
  float y = (p * f) * z;
  y = y + e * -2.12194440e-4f;
  y = y + -0.5f * z;
  const float result = (f + y) + e * 0.693359375f;
  return select(x > 0.0f, select(x == detail::kInfinity, x, result), detail::kQuietNan);
}

}  // namespace tessaloom_core::float_math

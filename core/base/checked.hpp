// Checked size arithmetic for every place where a caller's size meets memory, and the one saturating
// float-to-integer conversion.
#pragma once

#include <cmath>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <new>
#include <optional>
#include <type_traits>
#include <utility>

namespace tessaloom_core::checked {

template <std::unsigned_integral T>
constexpr std::optional<T> checked_mul(T a, T b) {
  T out;
  if (__builtin_mul_overflow(a, b, &out)) return std::nullopt;
  return out;
}

template <std::unsigned_integral T>
constexpr std::optional<T> checked_add(T a, T b) {
  T out;
  if (__builtin_add_overflow(a, b, &out)) return std::nullopt;
  return out;
}

// The value as To, or nothing when it does not fit.
template <std::integral To, std::integral From>
constexpr std::optional<To> checked_cast(From value) {
  if (!std::in_range<To>(value)) return std::nullopt;
  return static_cast<To>(value);
}

// A size product that must become an allocation: an impossible size is an allocation failure.
inline std::size_t alloc_size(std::uint64_t a, std::uint64_t b) {
  auto product = checked_mul<std::uint64_t>(a, b);
  if (!product || *product > std::numeric_limits<std::size_t>::max() / 8) throw std::bad_alloc();
  return static_cast<std::size_t>(*product);
}

// Float to integer without undefined behaviour: NaN gives 0, out-of-range values the nearest bound.
template <std::integral To, std::floating_point From>
constexpr To saturating_cast(From value) {
  if (std::isnan(value)) return 0;
  if (value <= static_cast<From>(std::numeric_limits<To>::min())) return std::numeric_limits<To>::min();
  // The largest integer's float image may round up past it, so compare with >=.
  if (value >= static_cast<From>(std::numeric_limits<To>::max())) return std::numeric_limits<To>::max();
  return static_cast<To>(value);
}

}  // namespace tessaloom_core::checked

namespace tessaloom_core::checked {

// A double rounded to the nearest float; finite values beyond the float range become infinities
// (written out, because an out-of-range conversion is undefined in C++).
inline float narrow_to_float(double value) {
  // FLT_MAX plus half an ulp: from here on, round-to-nearest-even gives infinity.
  constexpr double overflow_threshold = 0x1.ffffffp127;
  if (value >= overflow_threshold) return std::numeric_limits<float>::infinity();
  if (value <= -overflow_threshold) return -std::numeric_limits<float>::infinity();
  return static_cast<float>(value);
}

}  // namespace tessaloom_core::checked

// Integer keys that order floats by the IEEE 754 total order:
// -NaN < -inf < ... < -0 < +0 < ... < +inf < +NaN. Sorting by these keys is defined for every value,
// NaN included, and two values share a key only when their bits are equal.
#pragma once

#include <bit>
#include <cstdint>

namespace tessaloom_core {

constexpr std::uint32_t total_order_key(float value) {
  const auto bits = std::bit_cast<std::uint32_t>(value);
  return (bits >> 31) != 0 ? ~bits : bits | 0x80000000u;
}

// The float whose key is `key`: the inverse of total_order_key(float).
constexpr float from_total_order_key(std::uint32_t key) {
  return std::bit_cast<float>((key >> 31) != 0 ? key & 0x7FFFFFFFu : ~key);
}

constexpr std::uint64_t total_order_key(double value) {
  const auto bits = std::bit_cast<std::uint64_t>(value);
  return (bits >> 63) != 0 ? ~bits : bits | 0x8000000000000000ull;
}

// Comparators for the standard sorts.
struct TotalOrderLess {
  template <class F>
  constexpr bool operator()(F a, F b) const {
    return total_order_key(a) < total_order_key(b);
  }
};
struct TotalOrderGreater {
  template <class F>
  constexpr bool operator()(F a, F b) const {
    return total_order_key(a) > total_order_key(b);
  }
};

}  // namespace tessaloom_core

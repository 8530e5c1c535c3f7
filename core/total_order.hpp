<<<<<<< HEAD
// Integer keys that order floats by the IEEE 754 total order:
// -NaN < -inf < ... < -0 < +0 < ... < +inf < +NaN. Sorting by these keys is defined for every value,
// NaN included, and two values share a key only when their bits are equal.
=======
// The IEEE total order of floats as unsigned integer keys:
// -NaN < -inf < ... < -0 < +0 < ... < +inf < +NaN. Sorting keys never meets NaN comparisons, and
// equal keys are bit-identical floats, so a stable and an unstable sort agree.
>>>>>>> 2f3912e (Cell and gene filters, total-count normalisation and scaling, whole and block-wise)
#pragma once

#include <bit>
#include <cstdint>

<<<<<<< HEAD
namespace tessaloom_core {

constexpr std::uint32_t total_order_key(float value) {
  const auto bits = std::bit_cast<std::uint32_t>(value);
  return (bits >> 31) != 0 ? ~bits : bits | 0x80000000u;
}

constexpr std::uint64_t total_order_key(double value) {
  const auto bits = std::bit_cast<std::uint64_t>(value);
  return (bits >> 63) != 0 ? ~bits : bits | 0x8000000000000000ull;
}

// Comparators for the standard sorts.
struct TotalOrderLess {
  template <class F>
  constexpr bool operator()(F a, F b) const { return total_order_key(a) < total_order_key(b); }
};
struct TotalOrderGreater {
  template <class F>
  constexpr bool operator()(F a, F b) const { return total_order_key(a) > total_order_key(b); }
};

}  // namespace tessaloom_core
=======
namespace tessaloom_core::total_order {

constexpr std::uint32_t key(float value) {
  const auto bits = std::bit_cast<std::uint32_t>(value);
  // Negative floats order backwards by magnitude: flip all their bits; lift the positive ones above.
  return (bits & 0x80000000u) != 0 ? ~bits : (bits | 0x80000000u);
}

constexpr float from_key(std::uint32_t key) {
  const std::uint32_t bits = (key & 0x80000000u) != 0 ? (key & 0x7fffffffu) : ~key;
  return std::bit_cast<float>(bits);
}

}  // namespace tessaloom_core::total_order
>>>>>>> 2f3912e (Cell and gene filters, total-count normalisation and scaling, whole and block-wise)

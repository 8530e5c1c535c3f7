// A small direct-mapped memo of an expensive single-precision function, keyed by the exact bits of
// its argument. Count data repeat themselves: within a cell every gene seen once carries the same
// normalised value, so the C library's log1pf and expm1f see the same few arguments again and again.
// A hit returns the value computed earlier for the same bits, so results equal the function's own.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>

namespace tessaloom_core {

template <float (*Function)(float)>
class FloatMemo {
 public:
  FloatMemo() {
    // Every slot starts out holding a true pair, so no slot needs a validity flag.
    const float at_zero = Function(0.0f);
    keys_.fill(std::bit_cast<std::uint32_t>(0.0f));
    values_.fill(at_zero);
  }

  float operator()(float x) {
    const auto bits = std::bit_cast<std::uint32_t>(x);
    const std::size_t slot = (bits * 0x9E3779B1u) >> (32 - kSlotBits);
    if (keys_[slot] == bits) return values_[slot];
    const float value = Function(x);
    keys_[slot] = bits;
    values_[slot] = value;
    return value;
  }

 private:
  static constexpr unsigned kSlotBits = 8;
  std::array<std::uint32_t, std::size_t{1} << kSlotBits> keys_;
  std::array<float, std::size_t{1} << kSlotBits> values_;
};

}  // namespace tessaloom_core

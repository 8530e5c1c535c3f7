// The remainder of a division by a divisor fixed for many divisions, without a division.
#pragma once

#include <cstdint>
#include <limits>

namespace tessaloom_core {

// x mod d for every 32-bit x by two multiplications (Lemire, Kaser and Kurz, "Faster remainder by
// direct computation", 2019): the same remainder as the division, at a fraction of its latency.
class Remainder32 {
 public:
  // divisor >= 1
  explicit Remainder32(std::uint32_t divisor)
      : divisor_(divisor), magic_(std::numeric_limits<std::uint64_t>::max() / divisor + 1) {}
  std::uint32_t of(std::uint32_t x) const {
    __extension__ using Wide = unsigned __int128;
    const std::uint64_t fraction = magic_ * x;
    return static_cast<std::uint32_t>((static_cast<Wide>(fraction) * divisor_) >> 64);
  }

 private:
  std::uint64_t divisor_;
  std::uint64_t magic_;
};

}  // namespace tessaloom_core

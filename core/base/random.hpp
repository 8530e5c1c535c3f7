// Seeded random numbers.
//
// SeededRng is the ChaCha stream cipher with 12 rounds used as a generator (64-bit block counter,
// stream 0), its 256-bit key filled from a 64-bit seed by PCG32 output. Its word stream and bounded
// draws are reproduced bit for bit, because the cells a seed selects reach the user.
#pragma once

#include <array>
#include <cstdint>

namespace tessaloom_core::random {

// The top 53 bits of a 64-bit word as a double in [0, 1).
constexpr double unit_double(std::uint64_t bits) { return static_cast<double>(bits >> 11) * 0x1.0p-53; }

class SeededRng {
 public:
  static SeededRng from_seed(std::uint64_t seed);

  std::uint32_t next_u32() {
    if (position_ >= kBufferWords) refill();
    return buffer_[position_++];
  }
  // Two words, the first as the low half (also across a refill).
  std::uint64_t next_u64() {
    const std::uint64_t low = next_u32();
    const std::uint64_t high = next_u32();
    return (high << 32) | low;
  }

  // An integer in [0, n), n >= 1, by widening multiplication with a shifted-approximation zone.
  std::uint64_t sample_below(std::uint64_t n);
  // An integer in [low, high], low <= high, the same method in 32 bits.
  std::uint32_t sample_inclusive(std::uint32_t low, std::uint32_t high);
  // An integer in [0, n), n >= 1, with the exact rejection zone, in 32 or 64 bits.
  std::uint32_t sample_uniform_below_u32(std::uint32_t n);
  std::uint64_t sample_uniform_below_u64(std::uint64_t n);
  // A double in [0, 1) with 53 random bits.
  double uniform_double() { return unit_double(next_u64()); }

  const std::array<std::uint32_t, 8>& key() const { return key_; }

 private:
  static constexpr int kBufferWords = 64;  // four blocks per refill
  void refill();

  std::array<std::uint32_t, 8> key_{};
  std::uint64_t counter_ = 0;
  std::array<std::uint32_t, kBufferWords> buffer_{};
  int position_ = kBufferWords;
};

// The SplitMix64 stream increment (2^64 divided by the golden ratio).
constexpr std::uint64_t kGoldenGamma = 0x9E3779B97F4A7C15ull;

// The SplitMix64 finaliser.
constexpr std::uint64_t mix64(std::uint64_t z) {
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
  return z ^ (z >> 31);
}

namespace detail {
// The ChaCha block function: `rounds` rounds (an even number) over 16 input words, then each word
// added to its input word.
std::array<std::uint32_t, 16> chacha_block(const std::array<std::uint32_t, 16>& input, int rounds);
}  // namespace detail

}  // namespace tessaloom_core::random

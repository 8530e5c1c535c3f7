/*
 * Turns 12-round ChaCha into a word stream. from_seed fills the eight key words by PCG32 steps,
 * and refill encrypts four consecutive counters into the 64-word buffer that next_u32 drains. Each
 * sampler maps words onto a bound by a widening multiplication: it returns the high half and
 * redraws when the low half falls outside a zone. Draws depend only on the seed and the order of
 * calls.
 */
#include "core/base/random.hpp"

#include <bit>

namespace tessaloom_core::random {

__extension__ typedef unsigned __int128 Wide;  // 64 x 64 -> 128-bit products

namespace detail {

namespace {

// clang-format off
void quarter_round(std::array<std::uint32_t, 16>& x, int a, int b, int c, int d) {
  x[a] += x[b]; x[d] ^= x[a]; x[d] = std::rotl(x[d], 16);
  x[c] += x[d]; x[b] ^= x[c]; x[b] = std::rotl(x[b], 12);
  x[a] += x[b]; x[d] ^= x[a]; x[d] = std::rotl(x[d], 8);
  x[c] += x[d]; x[b] ^= x[c]; x[b] = std::rotl(x[b], 7);
}
// clang-format on

}  // namespace

std::array<std::uint32_t, 16> chacha_block(const std::array<std::uint32_t, 16>& input, int rounds) {
  std::array<std::uint32_t, 16> x = input;
  // Each pass is a column round then a diagonal round, so 12 rounds take six passes.
  for (int r = 0; r < rounds; r += 2) {
    quarter_round(x, 0, 4, 8, 12);
    quarter_round(x, 1, 5, 9, 13);
    quarter_round(x, 2, 6, 10, 14);
    quarter_round(x, 3, 7, 11, 15);
    quarter_round(x, 0, 5, 10, 15);
    quarter_round(x, 1, 6, 11, 12);
    quarter_round(x, 2, 7, 8, 13);
    quarter_round(x, 3, 4, 9, 14);
  }
  for (int i = 0; i < 16; ++i) x[i] += input[i];
  return x;
}

}  // namespace detail

SeededRng SeededRng::from_seed(std::uint64_t seed) {
  // PCG32 output fills the key; the increment equals subtracting 0x5e89ab1b9041e80d.
  constexpr std::uint64_t kMultiplier = 6364136223846793005ull;
  constexpr std::uint64_t kIncrement = 11634580027462260723ull;
  SeededRng rng;
  std::uint64_t state = seed;
  for (auto& word : rng.key_) {
    state = state * kMultiplier + kIncrement;
    // Keeps the 32 bits just below the top five of the xorshifted state, then rotates them right
    // by the state's top five bits.
    const auto xorshifted = static_cast<std::uint32_t>(((state >> 18) ^ state) >> 27);
    const auto rotation = static_cast<int>(state >> 59);
    word = std::rotr(xorshifted, rotation);
  }
  return rng;
}

void SeededRng::refill() {
  std::array<std::uint32_t, 16> input{0x61707865, 0x3320646e, 0x79622d32, 0x6b206574};  // "expand 32-byte k"
  for (int i = 0; i < 8; ++i) input[4 + i] = key_[i];
  for (int block = 0; block < 4; ++block) {
    // With counter_ += 4 below, the first refill encrypts counters 0 to 3 and the next 4 to 7, so
    // no counter is used twice.
    const std::uint64_t counter = counter_ + static_cast<std::uint64_t>(block);
    input[12] = static_cast<std::uint32_t>(counter);
    input[13] = static_cast<std::uint32_t>(counter >> 32);
    input[14] = 0;  // stream number 0
    input[15] = 0;
    const auto words = detail::chacha_block(input, 12);
    for (int i = 0; i < 16; ++i) buffer_[block * 16 + i] = words[i];
  }
  counter_ += 4;
  position_ = 0;
}

std::uint64_t SeededRng::sample_below(std::uint64_t n) {
  // The zone ends one below n shifted up until its top bit is set, which is a multiple of n: for n
  // = 3 it is 3 * 2^62 - 1.
  const std::uint64_t zone = (n << std::countl_zero(n)) - 1;
  for (;;) {
    const Wide product = static_cast<Wide>(next_u64()) * n;
    // The high half is floor(r * n / 2^64): for n = 3 and r = 2^63 the product is 2^64 + 2^63,
    // giving 1.
    if (static_cast<std::uint64_t>(product) <= zone) return static_cast<std::uint64_t>(product >> 64);
  }
}

std::uint32_t SeededRng::sample_inclusive(std::uint32_t low, std::uint32_t high) {
  const std::uint32_t range = high - low + 1;
  // Only low = 0 with high = 2^32 - 1 wraps to zero here, and the zone below needs a non-zero
  // range.
  if (range == 0) return next_u32();  // the full 32-bit range
  const std::uint32_t zone = (range << std::countl_zero(range)) - 1;
  for (;;) {
    const std::uint64_t product = static_cast<std::uint64_t>(next_u32()) * range;
    if (static_cast<std::uint32_t>(product) <= zone) return low + static_cast<std::uint32_t>(product >> 32);
  }
}

std::uint32_t SeededRng::sample_uniform_below_u32(std::uint32_t n) {
  // For n = 3, 2^32 mod 3 is 1, so zone is 2^32 - 2 and only a low half of 2^32 - 1 is redrawn.
  const std::uint32_t reject = (0u - n) % n;  // (2^32 - n) mod n
  const std::uint32_t zone = 0xFFFFFFFFu - reject;
  for (;;) {
    const std::uint64_t product = static_cast<std::uint64_t>(next_u32()) * n;
    if (static_cast<std::uint32_t>(product) <= zone) return static_cast<std::uint32_t>(product >> 32);
  }
}

std::uint64_t SeededRng::sample_uniform_below_u64(std::uint64_t n) {
  const std::uint64_t reject = (0ull - n) % n;
  const std::uint64_t zone = ~0ull - reject;
  for (;;) {
    const Wide product = static_cast<Wide>(next_u64()) * n;
    if (static_cast<std::uint64_t>(product) <= zone) return static_cast<std::uint64_t>(product >> 64);
  }
}

}  // namespace tessaloom_core::random

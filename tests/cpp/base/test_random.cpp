/*
 * Pins SeededRng to its definition: a ChaCha block function checked at twenty rounds against a
 * published vector, an eight-word key expanded from the seed by PCG32, and an output stream equal
 * to the twelve-round ChaCha keystream over counters 0, 1, 2 and on. The bounded draws are built
 * on that stream. Each test compares against the raw stream, so it also fixes how many words each
 * draw consumes.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstdint>

#include "core/base/random.hpp"

namespace random_ = tessaloom_core::random;
using random_::SeededRng;

TEST(ChaCha, BlockFunctionMatchesPublishedTwentyRoundVector) {
  // The block-function test vector of RFC 7539, section 2.3.2: key 00..1f, counter 1, nonce
  // 00:00:00:09:00:00:00:4a:00:00:00:00.
  std::array<std::uint32_t, 16> input{0x61707865, 0x3320646e, 0x79622d32, 0x6b206574, 0x03020100, 0x07060504,
                                      0x0b0a0908, 0x0f0e0d0c, 0x13121110, 0x17161514, 0x1b1a1918, 0x1f1e1d1c,
                                      0x00000001, 0x09000000, 0x4a000000, 0x00000000};
  const std::array<std::uint32_t, 16> expected{0xe4e7f110, 0x15593bd1, 0x1fdd0f50, 0xc47120a3, 0xc7f4d1c7, 0x0368c033,
                                               0x9aaa2204, 0x4e6cd4c3, 0x466482d2, 0x09aa9f07, 0x05d7c214, 0xa2028bd9,
                                               0xd19c12b5, 0xb94e16de, 0xe883d0cb, 0x4e3c50a2};
  // chacha_block takes the round count, so one function serves both this twenty-round check and
  // the twelve-round generator.
  EXPECT_EQ(random_::detail::chacha_block(input, 20), expected);
}

TEST(SeededRng, KeyExpansionByPcg32) {
  // Written out from the expansion rule for seed 0: state = increment after the first step.
  const auto key = SeededRng::from_seed(0).key();
  // s starts at zero and is stepped before each output, so the first key word comes from the state
  // after one step; each word is PCG's xorshift of the high bits, rotated by the top five bits of
  // the state.
  std::uint64_t s = 0;
  for (int k = 0; k < 8; ++k) {
    s = s * 6364136223846793005ull + 11634580027462260723ull;
    const auto x = static_cast<std::uint32_t>(((s >> 18) ^ s) >> 27);
    const auto r = static_cast<unsigned>(s >> 59);
    // Masking with 31 keeps the left shift below 32 when r is zero, where a shift by 32 would be
    // undefined.
    EXPECT_EQ(key[k], (x >> r) | (x << ((32 - r) & 31)));
  }
}

TEST(SeededRng, WordStreamIsTheTwelveRoundKeystream) {
  auto rng = SeededRng::from_seed(42);
  // Only the four constant words are given here; the key fills words 4 to 11, word 12 is set to
  // each block's counter, and words 13 to 15 stay zero.
  std::array<std::uint32_t, 16> input{0x61707865, 0x3320646e, 0x79622d32, 0x6b206574};
  for (int i = 0; i < 8; ++i) input[4 + i] = rng.key()[i];
  // Blocks 0..5: the buffer of four blocks is refilled after 64 words without a visible seam.
  for (std::uint32_t block = 0; block < 6; ++block) {
    input[12] = block;
    const auto words = random_::detail::chacha_block(input, 12);
    for (int i = 0; i < 16; ++i) ASSERT_EQ(rng.next_u32(), words[i]) << "block " << block << " word " << i;
  }
}

TEST(SeededRng, U64StraddlesARefill) {
  auto a = SeededRng::from_seed(7);
  auto b = SeededRng::from_seed(7);
  // After 63 words, one word is left in the 64-word buffer, so next_u64 takes its low half from
  // that word and its high half from the refilled buffer.
  for (int i = 0; i < 63; ++i) a.next_u32(), b.next_u32();
  const std::uint64_t low = a.next_u32();
  const std::uint64_t high = a.next_u32();
  EXPECT_EQ(b.next_u64(), (high << 32) | low);
}

TEST(SeededRng, BoundedDrawEdges) {
  auto rng = SeededRng::from_seed(3);
  for (int i = 0; i < 100; ++i) {
    // A bound of 1 and a single-value inclusive range must always give 0.
    EXPECT_EQ(rng.sample_below(1), 0u);
    EXPECT_EQ(rng.sample_inclusive(0, 0), 0u);
    EXPECT_LT(rng.sample_below(10), 10u);
    EXPECT_LT(rng.sample_uniform_below_u32(7), 7u);
    EXPECT_LT(rng.sample_uniform_below_u64(1ull << 40), 1ull << 40);
    const double u = rng.uniform_double();
    EXPECT_TRUE(u >= 0.0 && u < 1.0);
  }
  // The full 32-bit range returns one raw word.
  auto a = SeededRng::from_seed(9);
  auto b = SeededRng::from_seed(9);
  // The full range needs no rejection, so it consumes exactly one word.
  EXPECT_EQ(a.sample_inclusive(0, 0xFFFFFFFFu), b.next_u32());
  // sample_below(1) accepts only draws below 2^63.
  auto c = SeededRng::from_seed(11);
  auto d = SeededRng::from_seed(11);
  // Even with bound 1, sample_below discards 64-bit draws at or above 2^63, so c and d stay
  // aligned only if c skipped exactly the draws that d skips.
  c.sample_below(1);
  std::uint64_t v;
  do {
    v = d.next_u64();
  } while (v >= (1ull << 63));
  EXPECT_EQ(c.next_u64(), d.next_u64());
}

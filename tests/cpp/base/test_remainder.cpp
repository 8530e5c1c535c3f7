/*
 * Checks that Remainder32, built once per divisor, matches the % operator on the words around each
 * divisor and on 100000 pseudo-random words.
 */
#include <gtest/gtest.h>

#include <cstdint>

#include "core/base/remainder.hpp"

TEST(Remainder32, EqualsTheDivisionsRemainder) {
  const std::uint32_t divisors[] = {1, 2, 3, 7, 1000, 65536, 200003, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFE, 0xFFFFFFFF};
  std::uint64_t state = 1;
  for (const std::uint32_t d : divisors) {
    const tessaloom_core::Remainder32 remainder(d);
    // For d = 0xFFFFFFFF, d + 1 wraps to 0, and for d = 1, d - 1 is 0.
    for (const std::uint32_t x : {0u, 1u, d - 1, d, d + 1, 0x7FFFFFFFu, 0xFFFFFFFEu, 0xFFFFFFFFu}) {
      ASSERT_EQ(remainder.of(x), x % d) << x << " mod " << d;
    }
    for (int i = 0; i < 100000; ++i) {
      state = state * 6364136223846793005ull + 1442695040888963407ull;
      const auto x = static_cast<std::uint32_t>(state >> 32);
      ASSERT_EQ(remainder.of(x), x % d) << x << " mod " << d;
    }
  }
}

// L'Ecuyer's three-component Tausworthe generator taus88 (period about 2^88), the generator of the
// UMAP initial layout and of the CPU optimisers' negative samples. Its three state words come from
// the first three outputs of a SplitMix64 stream, with the low bits each component requires forced
// on (a component whose significant bits are all zero would stay zero).
#pragma once

#include <cstdint>

#include "core/base/random.hpp"

namespace tessaloom_core::umap {

class Taus88 {
 public:
  // The SplitMix64 stream whose state starts at `base`: its outputs finalise base + 1, 2 and 3
  // times the stream increment; the low 32 bits of each seed s1, s2, s3.
  static Taus88 from_base(std::uint64_t base) {
    std::uint64_t state = base;
    auto next = [&state] {
      state += random::kGoldenGamma;
      return static_cast<std::uint32_t>(random::mix64(state));
    };
    Taus88 generator;
    generator.s1_ = next() | 2u;
    generator.s2_ = next() | 8u;
    generator.s3_ = next() | 16u;
    return generator;
  }

  std::uint32_t next_u32() {
    s1_ = ((s1_ & 0xFFFFFFFEu) << 12) ^ (((s1_ << 13) ^ s1_) >> 19);
    s2_ = ((s2_ & 0xFFFFFFF8u) << 4) ^ (((s2_ << 2) ^ s2_) >> 25);
    s3_ = ((s3_ & 0xFFFFFFF0u) << 17) ^ (((s3_ << 3) ^ s3_) >> 11);
    return s1_ ^ s2_ ^ s3_;
  }

 private:
  std::uint32_t s1_ = 2;
  std::uint32_t s2_ = 8;
  std::uint32_t s3_ = 16;
};

}  // namespace tessaloom_core::umap

// NN-descent's random draws: each one a SplitMix64 hash of (seed, stream, counter), so no draw
// depends on which thread makes it or when. Each use of the draws has its own base stream.
#pragma once

#include <algorithm>
#include <cstdint>

#include "core/base/checked.hpp"
#include "core/base/random.hpp"

namespace tessaloom_core::nndescent::detail {

// SplitMix64 output of seed + (stream + 1) * golden + (counter + 1) * 0xD1B54A32D192ED03.
inline std::uint64_t stream_hash(std::uint64_t seed, std::uint64_t stream, std::uint64_t counter) {
  return random::mix64(seed + (stream + 1) * 0x9E3779B97F4A7C15ull + (counter + 1) * 0xD1B54A32D192ED03ull);
}

// A double in [0, 1) from the top 53 bits of a hash.
inline double unit_draw(std::uint64_t hash) { return random::unit_double(hash); }

// unit_draw * m truncated, reduced modulo max(m, 1): a value in [0, m).
inline std::uint64_t index_draw(std::uint64_t hash, std::uint64_t m) {
  // unit_draw * m can round up to m itself once m passes 2^53; the modulo folds that back.
  const auto scaled = checked::saturating_cast<std::uint64_t>(unit_draw(hash) * static_cast<double>(m));
  return scaled % std::max<std::uint64_t>(m, 1);
}

// The base stream numbers of the four uses of the hash; a point's or tree's number is added.
inline constexpr std::uint64_t kTreeStream = 0x7A3E0000;
inline constexpr std::uint64_t kFillStream = 0x1A170000;
inline constexpr std::uint64_t kSampleStream = 0x2B000000;
inline constexpr std::uint64_t kMergeStream = 0x3C000000;
// Iteration it adds it * 2^40 to the sampling and merge streams.
inline constexpr std::uint64_t kIterationStride = std::uint64_t{1} << 40;

}  // namespace tessaloom_core::nndescent::detail

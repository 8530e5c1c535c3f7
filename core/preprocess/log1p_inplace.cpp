/*
 * Applies log1pf to every stored value in place, in ranges of kValueChunk values run on the pool.
 */
#include "core/preprocess/log1p_inplace.hpp"

#include <cmath>
#include <cstddef>

#include "core/base/float_memo.hpp"
#include "core/base/parallel.hpp"
#include "core/preprocess/block_input.hpp"

namespace tessaloom_core::preprocess {

void log1p_inplace(std::span<float> values) {
  parallel::for_ranges(values.size(), block::kValueChunk, [&](std::size_t begin, std::size_t end) {
    // Each range builds its own FloatMemo, so no memo is shared between threads.
    FloatMemo<log1pf> logarithm;
    for (std::size_t i = begin; i < end; ++i) values[i] = logarithm(values[i]);
  });
}

}  // namespace tessaloom_core::preprocess

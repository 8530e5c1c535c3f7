/*
 * Finds the first NaN or infinity: parallel runs of at least 2^16 values only set a shared flag,
 * and the serial search from the start runs only when one of them did.
 */
#include "core/base/non_finite.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstddef>

#include "core/base/parallel.hpp"

namespace tessaloom_core {

std::optional<float> first_non_finite(std::span<const float> values) {
  std::atomic<bool> found{false};
  parallel::for_ranges(values.size(), std::size_t{1} << 16, [&](std::size_t begin, std::size_t end) {
    bool bad = false;
    for (std::size_t i = begin; i < end; ++i) bad |= !std::isfinite(values[i]);
    if (bad) found.store(true, std::memory_order_relaxed);
  });
  if (!found.load()) return std::nullopt;
  // Some value failed isfinite, so find_if cannot reach end here.
  return *std::find_if(values.begin(), values.end(), [](float v) { return !std::isfinite(v); });
}

}  // namespace tessaloom_core

// The scan that input checks use to find a NaN or an infinity in a caller's values.
#pragma once

#include <optional>
#include <span>

namespace tessaloom_core {

// The first non-finite value in storage order, if any. Whether there is one is decided on the pool;
// only then is it looked for from the start.
std::optional<float> first_non_finite(std::span<const float> values);

}  // namespace tessaloom_core

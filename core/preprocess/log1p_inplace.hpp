// log(1 + v) of stored values where they lie, in single precision (log1pf), on the pool.
#pragma once

#include <span>

namespace tessaloom_core::preprocess {

// log1pf of every value, in place.
void log1p_inplace(std::span<float> values);

}  // namespace tessaloom_core::preprocess

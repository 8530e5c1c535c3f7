// The squared Euclidean distance of two rows as the behaviours specify it: single precision, summed
// over the dimensions in order.
#pragma once

#include <cstddef>

namespace tessaloom_core {

inline float squared_distance(const float* a, const float* b, std::size_t d) {
  float sum = 0.0f;
  for (std::size_t j = 0; j < d; ++j) {
    const float difference = a[j] - b[j];
    sum += difference * difference;
  }
  return sum;
}

}  // namespace tessaloom_core

// Gaussian kernel density of an embedding evaluated at its own points, rescaled to [0, 1].
#pragma once

#include <vector>

#include "core/base/array.hpp"
#include "core/base/error.hpp"

namespace tessaloom_core::layout {

// One density per row, min-max scaled (all zeros when every density is equal). Checks, in order: at
// least 1 column, more rows than columns, at most 100000 rows, no column of one value, a covariance
// that Cholesky accepts.
Result<std::vector<float>> embedding_density(ArrayView2<float> embedding);

}  // namespace tessaloom_core::layout

// Complete-linkage clustering of group centroids under the correlation distance 1 - r.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "core/base/array.hpp"
#include "core/base/error.hpp"

namespace tessaloom_core::layout {

struct Dendrogram {
  // n - 1 rows [smaller id, larger id, merge distance, merged size]; merge t makes cluster n + t.
  std::vector<std::array<double, 4>> linkage;
  // The groups in drawing order: depth first from the root, the child of smaller id first.
  std::vector<std::uint32_t> leaves;
};

// Checks, in order: at least 2 groups, at most 1024 groups, at least 2 dimensions, no constant
// (or NaN) centroid.
Result<Dendrogram> dendrogram(ArrayView2<float> centroids);

}  // namespace tessaloom_core::layout

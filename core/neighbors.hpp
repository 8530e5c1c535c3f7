// Exact k-nearest neighbours and the neighbour-graph type of the whole system.
#pragma once

#include <cstdint>
#include <vector>

#include "core/array.hpp"
#include "core/error.hpp"

namespace tessaloom_core::neighbors {

// Row i: the k nearest other cells of cell i, ascending by (snapped squared distance, cell id),
// with their Euclidean distances; never cell i itself.
struct KnnGraph {
  Array2<std::uint32_t> indices;
  Array2<float> distances;
};

// The embedding with its column means removed: means are 64-bit sums in row order divided by n,
// each value x - mean rounded once to 32 bits. Row-major, n x d.
std::vector<float> centred(ArrayView2<float> embedding);

}  // namespace tessaloom_core::neighbors

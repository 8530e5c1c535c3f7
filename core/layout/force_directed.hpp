// A two-dimensional force-directed layout of a connectivity graph in the ForceAtlas2 scheme.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/base/array.hpp"
#include "core/base/error.hpp"
#include "core/sparse/csr_matrix.hpp"

namespace tessaloom_core::layout {

// One unordered pair of distinct nodes, a < b, with its weight.
struct Edge {
  std::uint32_t a;
  std::uint32_t b;
  float w;
};

// The pairs {i, j}, i != j, with a stored non-zero entry, ascending by (a, b); the weight of a pair
// is its first non-zero stored entry in row-major storage order, in either direction.
std::vector<Edge> undirected_edges(const sparse::CsrMatrix& graph);

// n x 2 positions after n_iterations of ForceAtlas2 from the seeded start. Checks, in order:
// n_iterations >= 1, a non-empty graph, a square graph, at most 50000 nodes, finite weights.
Result<Array2<float>> force_directed_layout(const sparse::CsrMatrix& graph, std::size_t n_iterations,
                                            std::uint64_t seed);

}  // namespace tessaloom_core::layout

// The clustering graph: the caller's connectivity matrix as a symmetric weighted adjacency list.
//
// Every stored entry (i, j, w) of the matrix, wherever it is stored, becomes the two adjacency
// entries (j, w/2) in row i and (i, w/2) in row j, so the graph is symmetric even when the matrix is
// not, and a stored self loop (i, i, w) adds w to the strength of i. With these halved weights the
// sum of all strengths is the sum of the stored values, and the modularity of a labelling is the
// usual Q = sum_c [L_c / m - gamma (d_c / 2m)^2] of the symmetrised matrix (m its total edge weight,
// L_c the weight inside community c, d_c the degree sum of c).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "core/base/error.hpp"
#include "core/sparse/csr_matrix.hpp"

namespace tessaloom_core::cluster {

// Never changed once built. Invariants: at least one node; every weight finite and >= 0; total > 0.
struct Graph {
  std::vector<std::size_t> offsets;   // node i owns entries [offsets[i], offsets[i + 1])
  std::vector<std::uint32_t> targets; // neighbour of each adjacency entry
  std::vector<double> weights;        // weight of each adjacency entry
  std::vector<double> strengths;      // per node, its entries' weights added in row order
  double total = 0.0;                 // the strengths added in node order

  // Checks, in order: square with at least one row (and node ids that fit 32 bits); every stored
  // value finite and >= 0 (the first offender in storage order is reported); total > 0.
  static Result<Graph> from_csr(const sparse::CsrMatrix& matrix);

  std::size_t node_count() const { return strengths.size(); }

  struct Row {
    std::span<const std::uint32_t> targets;
    std::span<const double> weights;
    std::size_t size() const { return targets.size(); }
  };
  // The adjacency entries of a node in stored order; a node at or beyond the node count is a
  // broken invariant.
  Row row(std::size_t node) const;
};

}  // namespace tessaloom_core::cluster

// Leiden and Louvain community detection on a connectivity matrix.
//
// Both build the clustering graph, seed the generator and start from singletons. Louvain runs the
// optimiser once without refinement; Leiden runs it with refinement up to n_iterations times, each
// pass from the input graph and the previous pass's labels, stopping early at a pass that changes no
// label; a separation run then merges communities as wholes until no two of them gain by merging. The
// communities are then numbered by size and scored.
#pragma once

#include <cstdint>

#include "core/base/error.hpp"
#include "core/cluster/modularity.hpp"
#include "core/sparse/csr_matrix.hpp"

namespace tessaloom_core::cluster {

// Checks, in order: resolution finite and > 0; n_iterations >= 1; the graph.
Result<Communities> leiden(const sparse::CsrMatrix& matrix, double resolution, std::uint64_t n_iterations,
                           std::uint64_t seed);

// Checks, in order: resolution finite and > 0; the graph.
Result<Communities> louvain(const sparse::CsrMatrix& matrix, double resolution, std::uint64_t seed);

}  // namespace tessaloom_core::cluster

// Modularity of a labelling of the clustering graph, and the numbering of final communities.
//
// For labels c(i) and resolution gamma, with in[c] the weight of adjacency entries whose two ends
// lie in c (self loops included) and tot[c] the strength sum of c, both over the graph's halved
// weights:  Q = sum_c in[c] / total - (tot[c] / total) * ((tot[c] / total) * gamma),
// summed over the ids in ascending order. Ids without members add nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "core/base/error.hpp"
#include "core/cluster/graph.hpp"
#include "core/sparse/csr_matrix.hpp"

namespace tessaloom_core::cluster {

// The final communities of Leiden and Louvain.
struct Communities {
  std::vector<std::uint32_t> labels;  // per node, 0 for the largest community (ties: lower old id first)
  double modularity = 0.0;            // score of labels at the run's resolution
  std::size_t n_communities = 0;      // ids 0 .. n_communities - 1 all in use
};

// Q of labels (one per node, each below k) at the given resolution; a label at or above k is a
// broken invariant.
double score(const Graph& graph, std::span<const std::uint32_t> labels, std::size_t k, double resolution);

// The validating form behind the Python function. Checks, in order: resolution finite and > 0; the
// graph; one label per node; every label below the node count.
Result<double> modularity(const sparse::CsrMatrix& matrix, std::span<const std::uint32_t> labels, double resolution);

// Renumbers labels whose ids 0 .. k - 1 are all in use by descending community size (ties: lower
// old id first) and scores them.
Communities describe(const Graph& graph, std::vector<std::uint32_t> labels, std::size_t k, double resolution);

// Resolution check shared by modularity, leiden and louvain.
Status check_resolution(double resolution);

}  // namespace tessaloom_core::cluster

/*
 * Entry points for Leiden and Louvain community detection on a connectivity matrix. Each checks
 * its parameters, builds the clustering graph, seeds one generator and starts with every node in
 * its own community. It then runs the optimiser and passes the labels to describe, which renumbers
 * them by size and scores them. Leiden repeats optimise passes and ends with one separation run;
 * Louvain makes a single pass.
 */
#include "core/cluster/leiden.hpp"

#include <numeric>
#include <vector>

#include "core/base/random.hpp"
#include "core/cluster/optimise.hpp"

namespace tessaloom_core::cluster {

namespace {

// Puts every node in its own community: for n = 3 the labels are {0, 1, 2}, so k starts at n.
std::vector<std::uint32_t> singletons(std::size_t n) {
  std::vector<std::uint32_t> labels(n);
  std::iota(labels.begin(), labels.end(), 0u);
  return labels;
}

}  // namespace

Result<Communities> leiden(const sparse::CsrMatrix& matrix, double resolution, std::uint64_t n_iterations,
                           std::uint64_t seed) {
  TL_TRY(check_resolution(resolution));
  if (n_iterations == 0) return Error::invalid_parameter("n_iterations", "at least 1", "0");
  TL_TRY_ASSIGN(const Graph graph, Graph::from_csr(matrix));
  // The same stream feeds every pass and the separation run in turn, so equal inputs and seed give
  // equal labels.
  auto rng = random::SeededRng::from_seed(seed);
  std::vector<std::uint32_t> labels = singletons(graph.node_count());
  // k is the id count of labels; optimise needs every label to be below it.
  std::size_t k = graph.node_count();
  for (std::uint64_t pass = 0; pass < n_iterations; ++pass) {
    Partition next = optimise(graph, labels, k, Method::Leiden, rng, resolution);
    // A pass that changes no label ends the loop, and labels and k keep the previous pass's
    // values.
    if (next.labels == labels) break;
    labels = std::move(next.labels);
    k = next.count;
  }
  // Only after the last pass, so that a result with no two communities worth merging is the one the
  // passes alone give, bit for bit.
  Partition separated = separate(graph, labels, k, Method::Leiden, rng, resolution);
  return describe(graph, std::move(separated.labels), separated.count, resolution);
}

Result<Communities> louvain(const sparse::CsrMatrix& matrix, double resolution, std::uint64_t seed) {
  TL_TRY(check_resolution(resolution));
  TL_TRY_ASSIGN(const Graph graph, Graph::from_csr(matrix));
  auto rng = random::SeededRng::from_seed(seed);
  const std::size_t n = graph.node_count();
  // A single pass from singletons, with no refinement and no separation run.
  Partition result = optimise(graph, singletons(n), n, Method::Louvain, rng, resolution);
  return describe(graph, std::move(result.labels), result.count, resolution);
}

}  // namespace tessaloom_core::cluster

/*
 * Checks the resolution, scores a labelling of the clustering graph, and numbers the final
 * communities. The modularity function validates the matrix and labels before it calls score,
 * which treats bad input as a broken invariant. describe renumbers finished communities and then
 * calls score on the renumbered labels.
 */
#include "core/cluster/modularity.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <stdexcept>
#include <string>

#include "core/base/format.hpp"

namespace tessaloom_core::cluster {

Status check_resolution(double resolution) {
  // Written as a negated test so that NaN is rejected too, because every comparison with NaN is
  // false.
  if (!(std::isfinite(resolution) && resolution > 0.0)) {
    return Error::invalid_parameter("resolution", "finite and greater than zero", format::value_text(resolution));
  }
  return {};
}

double score(const Graph& graph, std::span<const std::uint32_t> labels, std::size_t k, double resolution) {
  const std::size_t n = graph.node_count();
  if (labels.size() != n) throw std::invalid_argument("score: one label per node is required");
  std::vector<double> tot(k, 0.0);
  std::vector<double> in(k, 0.0);
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint32_t c = labels[i];
    if (c >= k) throw std::out_of_range("score: label " + std::to_string(c) + " at or above " + std::to_string(k));
    tot[c] += graph.strengths[i];
    // Each edge inside c is counted once from each end's row, so its two halved weights add up to
    // its full weight in in[c].
    for (std::size_t e = graph.offsets[i]; e < graph.offsets[i + 1]; ++e) {
      if (labels[graph.targets[e]] == c) in[c] += graph.weights[e];
    }
  }
  double q = 0.0;
  for (std::size_t c = 0; c < k; ++c) {
    // Example: total 4 with every node in one community gives in = 4, share = 1 and q = 1 - gamma,
    // which is 0 at gamma 1.
    const double share = tot[c] / graph.total;
    q += in[c] / graph.total - share * (share * resolution);
  }
  return q;
}

Result<double> modularity(const sparse::CsrMatrix& matrix, std::span<const std::uint32_t> labels, double resolution) {
  TL_TRY(check_resolution(resolution));
  TL_TRY_ASSIGN(const Graph graph, Graph::from_csr(matrix));
  const std::size_t n = graph.node_count();
  if (labels.size() != n) {
    return Error::shape(std::to_string(n) + " labels, one per node", std::to_string(labels.size()) + " labels");
  }
  // labels is not empty here: the graph has at least one node, and the size check has passed.
  const std::uint32_t largest = *std::max_element(labels.begin(), labels.end());
  if (largest >= n) {
    return Error::invalid_parameter("labels", "community ids below the node count", format::value_text(largest));
  }
  // Ids below largest that have no members add nothing to Q.
  return score(graph, labels, std::size_t{largest} + 1, resolution);
}

Communities describe(const Graph& graph, std::vector<std::uint32_t> labels, std::size_t k, double resolution) {
  std::vector<std::size_t> size(k, 0);
  // Each label must be below k, or this indexes past size.
  for (const std::uint32_t c : labels) ++size[c];
  // by_descending_size: larger first, then the lower old id; a total order.
  std::vector<std::uint32_t> order(k);
  std::iota(order.begin(), order.end(), 0u);
  std::sort(order.begin(), order.end(),
            [&](std::uint32_t a, std::uint32_t b) { return size[a] != size[b] ? size[a] > size[b] : a < b; });
  std::vector<std::uint32_t> rank(k);
  // Example: sizes {2, 5, 5} give order {1, 2, 0} and rank {2, 0, 1}.
  for (std::size_t position = 0; position < k; ++position) rank[order[position]] = static_cast<std::uint32_t>(position);
  for (std::uint32_t& c : labels) c = rank[c];
  Communities out;
  // The score is taken after renumbering, so its ascending-id sum matches the labels that are
  // returned.
  out.modularity = score(graph, labels, k, resolution);
  out.labels = std::move(labels);
  out.n_communities = k;
  return out;
}

}  // namespace tessaloom_core::cluster

/*
 * Builds the symmetric clustering graph from a square CSR matrix of non-negative weights. Each
 * stored entry (i, j, v) becomes two entries of weight v/2: one in row i pointing to j, and one in
 * row j pointing to i. A first pass counts the entries per row into `offsets`, and a second pass
 * fills them using per-row cursors. Strengths are row sums, and `total` is their sum, which equals
 * the sum of the stored values. `row` hands out read-only views of one node's entries.
 */
#include "core/cluster/graph.hpp"

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

#include "core/base/format.hpp"

namespace tessaloom_core::cluster {

Result<Graph> Graph::from_csr(const sparse::CsrMatrix& matrix) {
  const std::size_t n = matrix.n_rows();
  // An empty matrix is rejected as well as a non-square one.
  if (n == 0 || matrix.n_cols() != n) {
    return Error::shape("a square graph with at least one node",
                        std::to_string(n) + " x " + std::to_string(matrix.n_cols()));
  }
  // Node ids are 32-bit targets and labels.
  if (n > std::numeric_limits<std::uint32_t>::max()) {
    return Error::shape("a graph of at most 4294967295 nodes", std::to_string(n) + " nodes");
  }
  for (const float value : matrix.values()) {
    // The check is written negated so that NaN, for which every comparison is false, is rejected
    // too.
    if (!(std::isfinite(value) && value >= 0.0f)) {
      return Error::invalid_parameter("graph weights", "finite and non-negative", format::value_text(value));
    }
  }

  const auto indptr = matrix.indptr();
  const auto indices = matrix.indices();
  const auto values = matrix.values();

  Graph graph;
  graph.offsets.assign(n + 1, 0);
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t p = indptr[i]; p < indptr[i + 1]; ++p) {
      ++graph.offsets[i + 1];
      // Every stored entry adds one slot to its own row and one to its target's row; a diagonal
      // entry adds two slots to the same row.
      ++graph.offsets[std::size_t{indices[p]} + 1];
    }
  }
  for (std::size_t i = 0; i < n; ++i) graph.offsets[i + 1] += graph.offsets[i];

  // One sweep in storage order; each row fills from its own start, so row r holds the entries
  // appended by earlier rows, then its own, then those appended by later rows.
  const std::size_t entries = graph.offsets[n];
  graph.targets.resize(entries);
  graph.weights.resize(entries);
  // Each cursor starts at its row's offset and advances as that row's slots fill.
  std::vector<std::size_t> cursor(graph.offsets.begin(), graph.offsets.end() - 1);
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t p = indptr[i]; p < indptr[i + 1]; ++p) {
      const std::uint32_t j = indices[p];
      // Example: entries (0, 1, 2.0) and (1, 0, 2.0) give row 0 two entries to node 1 of 1.0 each,
      // so its strength is 2 and the total is 4.
      const double half = static_cast<double>(values[p]) * 0.5;
      std::size_t& own = cursor[i];
      graph.targets[own] = j;
      graph.weights[own] = half;
      ++own;
      std::size_t& other = cursor[j];
      graph.targets[other] = static_cast<std::uint32_t>(i);
      graph.weights[other] = half;
      ++other;
    }
  }

  graph.strengths.assign(n, 0.0);
  for (std::size_t i = 0; i < n; ++i) {
    double strength = 0.0;
    for (std::size_t e = graph.offsets[i]; e < graph.offsets[i + 1]; ++e) strength += graph.weights[e];
    graph.strengths[i] = strength;
  }
  double total = 0.0;
  for (const double strength : graph.strengths) total += strength;
  // With the weights checked non-negative, the total is zero only when there are no entries or
  // every weight is zero.
  if (total <= 0.0) {
    return Error::invalid_parameter("graph", "at least one edge of positive weight", format::value_text(total));
  }
  graph.total = total;
  return graph;
}

Graph::Row Graph::row(std::size_t node) const {
  // The node is checked against `node_count()` before `offsets[node + 1]` is read.
  if (node >= node_count()) throw std::out_of_range("graph row " + std::to_string(node) + " beyond the node count");
  const std::size_t begin = offsets[node];
  const std::size_t length = offsets[node + 1] - begin;
  return {std::span<const std::uint32_t>(targets).subspan(begin, length),
          std::span<const double>(weights).subspan(begin, length)};
}

}  // namespace tessaloom_core::cluster

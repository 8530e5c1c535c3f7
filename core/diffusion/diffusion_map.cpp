// The diffusion map's checks and the normalisation of the graph into its symmetric operator.
//
// Degrees d are the column sums of W; the kernel K = D^-1 W D^-1 removes the density of the
// sampling; the masses s_j = sqrt(column sums of K) normalise K symmetrically into T = S^-1 K S^-1,
// whose spectrum is that of the Markov chain S^-2 K and lies in [-1, 1] with 1 on top for a
// connected graph. All of it is 64-bit; the column sums run in stored order on the calling thread,
// the element-wise scalings on the pool.
#include "core/diffusion/diffusion_map.hpp"

#include <cmath>
#include <cstdint>
#include <string>

#include "core/base/checked.hpp"
#include "core/base/format.hpp"
#include "core/base/parallel.hpp"
#include "core/diffusion/sparse_operator.hpp"
#include "core/sparse/gene_columns.hpp"

namespace tessaloom_core::diffusion {

namespace {

// Rows (or entries) per pool task of the element-wise passes; each entry is written once, so the
// result does not depend on the split.
constexpr std::size_t kRowsPerTask = 4096;

bool is_edge(float weight) { return weight != 0.0f && !std::isnan(weight); }

// Components of the undirected graph of the edges (stored entries neither 0 nor NaN), by an
// iterative depth-first search over each cell's own row and its column (the reversed edges).
std::size_t count_components(const sparse::CsrMatrix& graph) {
  const std::size_t n = graph.n_rows();
  const auto indptr = graph.indptr();
  const auto indices = graph.indices();
  const auto values = graph.values();
  const sparse::GeneColumns reversed = sparse::GeneColumns::from_csr(graph);
  std::vector<bool> visited(n, false);
  std::vector<std::uint32_t> stack;
  std::size_t components = 0;
  for (std::size_t start = 0; start < n; ++start) {
    if (visited[start]) continue;
    ++components;
    visited[start] = true;
    stack.push_back(static_cast<std::uint32_t>(start));
    while (!stack.empty()) {
      const std::uint32_t cell = stack.back();
      stack.pop_back();
      for (std::size_t k = indptr[cell]; k < indptr[cell + 1]; ++k) {
        const std::uint32_t other = indices[k];
        if (is_edge(values[k]) && !visited[other]) {
          visited[other] = true;
          stack.push_back(other);
        }
      }
      for (const sparse::GeneColumns::CellValue entry : reversed.gene(cell)) {
        if (is_edge(entry.value) && !visited[entry.row]) {
          visited[entry.row] = true;
          stack.push_back(entry.row);
        }
      }
    }
  }
  return components;
}

// Sums of `values` (one per stored entry) per column, in stored order.
std::vector<double> column_sums(const sparse::CsrMatrix& graph, std::span<const double> values) {
  std::vector<double> sums(graph.n_rows(), 0.0);
  const auto indices = graph.indices();
  for (std::size_t k = 0; k < indices.size(); ++k) sums[indices[k]] += values[k];
  return sums;
}

}  // namespace

std::vector<double> symmetric_transitions(const sparse::CsrMatrix& graph, std::span<const double> weights,
                                          std::span<const double> row_factor, std::span<const double> column_factor) {
  std::vector<double> result(weights.size());
  const auto indptr = graph.indptr();
  const auto indices = graph.indices();
  parallel::for_ranges(graph.n_rows(), kRowsPerTask, [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
      for (std::size_t k = indptr[i]; k < indptr[i + 1]; ++k) {
        result[k] = weights[k] / (row_factor[i] * column_factor[indices[k]]);
      }
    }
  });
  return result;
}

Result<DiffusionMap> diffmap(const sparse::CsrMatrix& graph, std::size_t n_comps) {
  const std::size_t n = graph.n_rows();
  if (graph.n_cols() != n) {
    return Error::shape("a square " + std::to_string(n) + "x" + std::to_string(n) + " graph",
                        std::to_string(n) + "x" + std::to_string(graph.n_cols()));
  }
  if (n < 2) return Error::invalid_parameter("n_cells", "at least 2", format::value_text(std::uint64_t{n}));
  if (n_comps < 1) return Error::invalid_parameter("n_comps", "at least 1", "0");
  if (n_comps >= n) {
    return Error::invalid_parameter("n_comps", "below the number of cells", format::value_text(std::uint64_t{n_comps}));
  }
  const std::size_t components = count_components(graph);
  if (components > 1) {
    return Error::invalid_parameter("graph", "connected: a diffusion map of disconnected components is not defined",
                                    std::to_string(components) + " connected components");
  }

  const std::vector<double> weights(graph.values().begin(), graph.values().end());
  const std::vector<double> degrees = column_sums(graph, weights);
  for (std::size_t j = 0; j < n; ++j) {
    if (degrees[j] <= 0.0) {
      return Error::invalid_parameter("graph", "a connectivity graph in which every cell has a positive degree",
                                      "cell " + std::to_string(j) + " has degree " + format::float_text(degrees[j]));
    }
  }
  const std::vector<double> kernel = symmetric_transitions(graph, weights, degrees, degrees);
  std::vector<double> masses = column_sums(graph, kernel);
  for (std::size_t j = 0; j < n; ++j) {
    const double total = masses[j];
    masses[j] = total > 0.0 ? std::sqrt(total) : 0.0;  // a NaN total counts as 0
    if (masses[j] <= 0.0) {
      return Error::invalid_parameter("graph", "a connectivity graph with positive weights",
                                      "cell " + std::to_string(j) + " has no positive transition mass");
    }
  }
  const std::vector<double> transitions = symmetric_transitions(graph, kernel, masses, masses);
  std::vector<float> narrowed(transitions.size());
  parallel::for_ranges(transitions.size(), kRowsPerTask, [&](std::size_t begin, std::size_t end) {
    for (std::size_t k = begin; k < end; ++k) narrowed[k] = checked::narrow_to_float(transitions[k]);
  });
  const auto indptr = graph.indptr();
  const auto indices = graph.indices();
  TL_TRY_ASSIGN(sparse::CsrMatrix operator_matrix,
                sparse::CsrMatrix::create(std::vector<std::uint32_t>(indptr.begin(), indptr.end()),
                                          std::vector<std::uint32_t>(indices.begin(), indices.end()),
                                          std::move(narrowed), n));
  TL_TRY_ASSIGN(const SparseOperator op, SparseOperator::create(std::move(operator_matrix)));
  return leading_eigen(op, n_comps);
}

}  // namespace tessaloom_core::diffusion

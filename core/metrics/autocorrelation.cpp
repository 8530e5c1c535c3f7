// Moran's I and Geary's C of each gene g over the graph weights w_ij:
//   I = (n / W) sum_ij w_ij z_i z_j / sum_i z_i^2,
//   C = (n - 1) sum_ij w_ij (z_i - z_j)^2 / (2 W sum_i z_i^2)
//     = (n - 1) (sum_i deg_i z_i^2 - 2 sum_ij w_ij z_i z_j) / (2 W sum_i z_i^2),
// with z the gene's values centred on their mean mu, W the total weight and deg_i the sum of row i
// and column i of w.
//
// A gene stored in few cells has z_i = -mu everywhere else, so every sum splits into a background
// term and a correction over the stored cells S, with e_i = z_i + mu:
//   sum_ij w_ij z_i z_j = mu^2 W - mu (sum_S e_i r_i + sum_S e_j c_j) + sum_{i,j in S} w_ij e_i e_j,
// r and c the row and column sums of w. That costs the gene's stored entries times the graph rows it
// touches instead of a pass over all cells and all graph entries per gene. Each gene belongs to one
// task and is summed in 64 bits; where the background terms cancel to below 1e-8 of their size (a
// gene whose values barely vary about a large mean) the gene is summed over all cells instead, which
// gives the same statistic without the cancellation.
#include "core/metrics/autocorrelation.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "core/base/checked.hpp"
#include "core/base/format.hpp"
#include "core/base/parallel.hpp"
#include "core/sparse/gene_columns.hpp"

namespace tessaloom_core::metrics {

namespace {

constexpr double kCancellation = 1e-8;
constexpr std::size_t kMinGenesPerChunk = 4;

// The graph's terms: sums per row and column, degrees, the total weight.
struct GraphTerms {
  std::vector<double> row_sums;
  std::vector<double> column_sums;
  std::vector<double> degrees;  // row plus column sum, rounded to 32 bits
  double total = 0.0;
  double degree_total = 0.0;
};

GraphTerms graph_terms(const sparse::CsrMatrix& graph) {
  const std::size_t n = graph.n_rows();
  GraphTerms terms{std::vector<double>(n, 0.0), std::vector<double>(n, 0.0), std::vector<double>(n, 0.0)};
  for (std::size_t i = 0; i < n; ++i) {
    const auto columns = graph.row_indices(i);
    const auto weights = graph.row_values(i);
    for (std::size_t k = 0; k < columns.size(); ++k) {
      const double w = weights[k];
      terms.degrees[i] += w;
      terms.degrees[columns[k]] += w;
      terms.row_sums[i] += w;
      terms.column_sums[columns[k]] += w;
      terms.total += w;
    }
  }
  for (double& degree : terms.degrees) {
    degree = checked::narrow_to_float(degree);
    terms.degree_total += degree;
  }
  return terms;
}

// The three sums of one gene.
struct GeneSums {
  double squares = 0.0;    // sum_i z_i^2
  double neighbours = 0.0;  // sum_ij w_ij z_i z_j
  double weighted = 0.0;   // sum_i deg_i z_i^2
};

// Scratch of one task, reused across its genes.
struct Scratch {
  // Each cell's deviation e_i from the background under the current gene: 0 outside the gene's
  // cells, so the graph rows sum over it without a membership test (weights are finite here).
  std::vector<double> deviation;
  std::vector<float> centred;        // the dense fallback's column
  std::vector<std::uint32_t> cells;
  std::vector<float> values;
};

float mean_of(const sparse::GeneColumns& stored, std::size_t gene, std::size_t n) {
  double sum = 0.0;
  for (const sparse::GeneColumns::CellValue entry : stored.gene(gene)) sum += entry.value;
  return checked::narrow_to_float(sum / static_cast<double>(n));
}

GeneSums dense_sums(const sparse::CsrMatrix& graph, const GraphTerms& terms, const sparse::GeneColumns& stored,
                    std::size_t gene, float mean, Scratch& scratch) {
  const std::size_t n = graph.n_rows();
  scratch.centred.assign(n, -mean);
  for (const sparse::GeneColumns::CellValue entry : stored.gene(gene)) scratch.centred[entry.row] += entry.value;
  GeneSums sums;
  for (std::size_t i = 0; i < n; ++i) {
    const double zi = scratch.centred[i];
    double lag = 0.0;
    const auto columns = graph.row_indices(i);
    const auto weights = graph.row_values(i);
    for (std::size_t k = 0; k < columns.size(); ++k)
      lag += weights[k] * static_cast<double>(scratch.centred[columns[k]]);
    sums.neighbours += zi * lag;
    sums.squares += zi * zi;
    sums.weighted += terms.degrees[i] * (zi * zi);
  }
  return sums;
}

GeneSums sparse_sums(const sparse::CsrMatrix& graph, const GraphTerms& terms, const sparse::GeneColumns& stored,
                     std::size_t gene, float mean, Scratch& scratch) {
  const std::size_t n = graph.n_rows();
  // The cells the gene is stored in, with their centred values formed as -mu + v1 + v2 ... in 32 bits.
  scratch.cells.clear();
  scratch.values.clear();
  for (const sparse::GeneColumns::CellValue entry : stored.gene(gene)) {
    if (scratch.cells.empty() || scratch.cells.back() != entry.row) {
      scratch.cells.push_back(entry.row);
      scratch.values.push_back(-mean);
    }
    scratch.values.back() += entry.value;
  }
  const double mu = mean;
  for (std::size_t s = 0; s < scratch.cells.size(); ++s) {
    scratch.deviation[scratch.cells[s]] = static_cast<double>(scratch.values[s]) + mu;
  }
  double by_rows = 0.0;
  double by_columns = 0.0;
  double within = 0.0;
  double stored_squares = 0.0;
  double stored_weighted = 0.0;
  double stored_degrees = 0.0;
  for (std::size_t s = 0; s < scratch.cells.size(); ++s) {
    const std::uint32_t i = scratch.cells[s];
    const double ei = scratch.deviation[i];
    const double zi = scratch.values[s];
    by_rows += ei * terms.row_sums[i];
    by_columns += ei * terms.column_sums[i];
    double lag = 0.0;
    const auto columns = graph.row_indices(i);
    const auto weights = graph.row_values(i);
    for (std::size_t k = 0; k < columns.size(); ++k) lag += weights[k] * scratch.deviation[columns[k]];
    within += ei * lag;
    stored_squares += zi * zi;
    stored_weighted += terms.degrees[i] * (zi * zi);
    stored_degrees += terms.degrees[i];
  }
  for (std::uint32_t cell : scratch.cells) scratch.deviation[cell] = 0.0;
  const double background = mu * mu;
  GeneSums sums;
  sums.neighbours = background * terms.total - mu * (by_rows + by_columns) + within;
  sums.squares = static_cast<double>(n - scratch.cells.size()) * background + stored_squares;
  sums.weighted = background * (terms.degree_total - stored_degrees) + stored_weighted;
  const double size = background * std::fabs(terms.total) +
                      std::fabs(mu) * (std::fabs(by_rows) + std::fabs(by_columns)) + std::fabs(within);
  if (std::fabs(sums.neighbours) < kCancellation * size) return dense_sums(graph, terms, stored, gene, mean, scratch);
  return sums;
}

}  // namespace

Result<std::vector<float>> autocorrelation(const sparse::CsrMatrix& graph, const sparse::CsrMatrix& data,
                                           Statistic statistic) {
  const std::size_t n = graph.n_rows();
  if (graph.n_cols() != n) {
    return Error::shape("a square graph, " + std::to_string(n) + " x " + std::to_string(n),
                        std::to_string(n) + " x " + std::to_string(graph.n_cols()));
  }
  if (data.n_rows() != n) {
    return Error::shape(std::to_string(n) + " rows of values, one per cell", std::to_string(data.n_rows()) + " rows");
  }
  if (n < 1) return Error::shape("a graph with at least one cell", "no cells");
  const std::size_t genes = data.n_cols();
  if (genes == 0) return std::vector<float>{};
  const GraphTerms terms = graph_terms(graph);
  if (!(std::isfinite(terms.total) && terms.total > 0.0)) {
    return Error::invalid_parameter("graph", "a graph with positive total edge weight",
                                    format::float_text(terms.total));
  }

  // Per gene its stored entries by increasing cell, a cell's repeated entries in stored order.
  const sparse::GeneColumns stored = sparse::GeneColumns::from_csr(data);
  std::vector<float> result(genes);
  const auto cells = static_cast<double>(n);
  // A few chunks per thread: each one pays for its scratch of n cells once.
  const std::size_t chunk = std::max(kMinGenesPerChunk, genes / (4 * parallel::thread_count()) + 1);
  const auto chunks = parallel::chunks(genes, chunk);
  parallel::for_each_index(chunks.size(), [&](std::size_t c) {
    Scratch scratch{std::vector<double>(n, 0.0), {}, {}, {}};
    for (std::size_t gene = chunks[c].begin; gene < chunks[c].end; ++gene) {
      const float mean = mean_of(stored, gene, n);
      const GeneSums sums = sparse_sums(graph, terms, stored, gene, mean, scratch);
      if (sums.squares <= 0.0) {
        result[gene] = std::numeric_limits<float>::quiet_NaN();
        continue;
      }
      const double value = statistic == Statistic::MoransI
                               ? ((cells / terms.total) * sums.neighbours) / sums.squares
                               : ((sums.weighted - (sums.neighbours + sums.neighbours)) * (cells - 1.0)) /
                                     ((terms.total + terms.total) * sums.squares);
      result[gene] = checked::narrow_to_float(value);
    }
  });
  return result;
}

}  // namespace tessaloom_core::metrics

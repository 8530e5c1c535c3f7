// Quality-control metrics.
//
// Each detected value x adds 1 and x to its cell and to its gene, and x to every gene subset holding
// its gene, every sum taken in storage order. Cells and genes are summed in two passes that run side
// by side: cells split over the pool by rows, genes by ranges of gene ids, each range reading the
// entries in storage order; neither split changes a sum. For the top-n fractions each cell's
// stored values are ranked in descending IEEE total order (a partial selection of the M = max(n)
// largest, then a sort of those), and the running sum of the first n divided by the cell's total is
// the fraction for n.
#include "core/qc/qc_metrics.hpp"

#include <algorithm>
#include <cmath>
#include <functional>
#include <string>

#include "core/base/checked.hpp"
#include "core/base/format.hpp"
#include "core/base/memory.hpp"
#include "core/base/parallel.hpp"
#include "core/base/total_order.hpp"
#include "core/preprocess/block_input.hpp"

namespace tessaloom_core::qc {

namespace {

using checked::narrow_to_float;

Status check_percent_top(std::span<const std::uint64_t> percent_top, std::uint64_t n_cols) {
  for (const std::uint64_t n : percent_top) {
    if (n == 0 || n > n_cols) {
      return Error::invalid_parameter("percent_top", "between 1 and the number of genes", format::value_text(n));
    }
  }
  return {};
}

Status check_gene_subsets(std::span<const std::vector<std::uint8_t>> gene_subsets, std::uint64_t n_cols) {
  for (const auto& subset : gene_subsets) {
    if (subset.size() != n_cols) {
      return Error::shape(std::to_string(n_cols) + " gene flags per subset", std::to_string(subset.size()) + " flags");
    }
  }
  return {};
}

std::vector<std::vector<float>> per_cell_vectors(std::size_t count, std::size_t n_cells) {
  // The product is what these vectors hold together; refuse it before the first allocation.
  checked::alloc_size(count, n_cells);
  return std::vector<std::vector<float>>(count, std::vector<float>(n_cells, 0.0f));
}

// The top-n fractions of one cell. The values are ranked by their total-order keys (integers compare
// faster than the floats they stand for, and the order is the same); `keys` is reused across cells.
// `running` receives the running sums and is reused too.
void rank_and_accumulate(std::span<const float> row, std::span<const std::uint64_t> percent_top, std::size_t largest_n,
                         double cell_total, std::vector<std::uint32_t>& keys, std::vector<double>& running,
                         std::vector<std::vector<float>>& fractions, std::size_t cell) {
  keys.resize(row.size());
  std::transform(row.begin(), row.end(), keys.begin(), [](float x) { return total_order_key(x); });
  if (keys.size() > largest_n) {
    std::nth_element(keys.begin(), keys.begin() + static_cast<std::ptrdiff_t>(largest_n), keys.end(), std::greater<>{});
    keys.resize(largest_n);
  }
  // Values tied in the total order are bit-identical, so an unstable sort shows no difference.
  std::sort(keys.begin(), keys.end(), std::greater<>{});
  running.resize(keys.size());
  double sum = 0.0;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    sum = sum + static_cast<double>(from_total_order_key(keys[i]));
    running[i] = sum;
  }
  for (std::size_t t = 0; t < percent_top.size(); ++t) {
    const double top =
        running.empty()
            ? 0.0
            : running[static_cast<std::size_t>(std::min<std::uint64_t>(percent_top[t], running.size())) - 1];
    fractions[t][cell] = narrow_to_float(top / cell_total);
  }
}

}  // namespace

namespace {

// Below this many stored values a matrix is summed on the calling thread alone.
constexpr std::size_t kParallelEntries = std::size_t{1} << 20;

// The per-cell metrics of cells [begin, end): each cell's sums in storage order, so the split of the
// cells over tasks does not show in any value.
void cell_metrics(const sparse::CsrMatrix& matrix, std::span<const std::uint64_t> percent_top,
                  std::span<const std::vector<std::uint8_t>> gene_subsets, std::size_t largest_n, std::size_t begin,
                  std::size_t end, QcMetrics& out) {
  std::vector<double> subset_sums(gene_subsets.size());
  // The ranking holds one row at a time: room for the longest row of the range, whatever the
  // largest n asks for.
  std::vector<std::uint32_t> keys;
  std::vector<double> running;
  if (largest_n > 0) {
    std::size_t longest_row = 0;
    for (std::size_t cell = begin; cell < end; ++cell)
      longest_row = std::max(longest_row, matrix.row_values(cell).size());
    keys.reserve(longest_row);
    running.reserve(std::min(largest_n, longest_row));
  }
  for (std::size_t cell = begin; cell < end; ++cell) {
    const auto columns = matrix.row_indices(cell);
    const auto row = matrix.row_values(cell);
    std::fill(subset_sums.begin(), subset_sums.end(), 0.0);
    std::uint32_t detected = 0;
    double total = 0.0;
    for (std::size_t e = 0; e < row.size(); ++e) {
      const float x = row[e];
      if (x == 0.0f) continue;  // NaN compares unequal and is detected
      const double d = x;
      const std::uint32_t gene = columns[e];
      ++detected;
      total = total + d;
      for (std::size_t s = 0; s < gene_subsets.size(); ++s) {
        if (gene_subsets[s][gene] != 0) subset_sums[s] = subset_sums[s] + d;
      }
    }
    out.n_genes_by_counts[cell] = detected;
    out.total_counts[cell] = narrow_to_float(total);
    for (std::size_t s = 0; s < gene_subsets.size(); ++s) out.subset_totals[s][cell] = narrow_to_float(subset_sums[s]);
    if (largest_n > 0)
      rank_and_accumulate(row, percent_top, largest_n, total, keys, running, out.pct_counts_in_top, cell);
  }
}

// Detected counts and sums of genes [first, last), over every stored entry in storage order (rows
// in order, a row's entries in order: the order of the flat arrays). Each gene's sum sees its values
// in that order whichever genes share the task.
void gene_totals(std::span<const std::uint32_t> indices, std::span<const float> values, std::size_t first,
                 std::size_t last, std::vector<std::uint32_t>& counts, std::vector<double>& sums) {
  for (std::size_t e = 0; e < indices.size(); ++e) {
    const std::size_t gene = indices[e];
    if (gene < first || gene >= last) continue;
    const float x = values[e];
    if (x == 0.0f) continue;
    ++counts[gene];
    sums[gene] = sums[gene] + static_cast<double>(x);
  }
}

}  // namespace

Result<QcMetrics> qc_metrics(const sparse::CsrMatrix& matrix, std::span<const std::uint64_t> percent_top,
                             std::span<const std::vector<std::uint8_t>> gene_subsets) {
  const std::uint64_t n_cols = matrix.n_cols();
  TL_TRY(check_percent_top(percent_top, n_cols));
  TL_TRY(check_gene_subsets(gene_subsets, n_cols));

  const std::size_t n_cells = matrix.n_rows();
  const std::size_t n_genes = checked::alloc_size(n_cols, 1);
  const std::size_t largest_n =
      percent_top.empty() ? 0 : static_cast<std::size_t>(*std::max_element(percent_top.begin(), percent_top.end()));

  QcMetrics out;
  out.n_genes_by_counts.resize(n_cells);
  out.total_counts.resize(n_cells);
  out.pct_counts_in_top = per_cell_vectors(percent_top.size(), n_cells);
  out.subset_totals = per_cell_vectors(gene_subsets.size(), n_cells);
  std::vector<std::uint32_t> gene_counts(n_genes, 0);
  std::vector<double> gene_sums(n_genes, 0.0);

  // Cells and genes are two independent passes; neither value depends on how the work is split.
  const auto indices = matrix.indices();
  const auto values = matrix.values();
  const bool parallel_passes = values.size() >= kParallelEntries;
  auto cells_pass = [&] {
    if (!parallel_passes) return cell_metrics(matrix, percent_top, gene_subsets, largest_n, 0, n_cells, out);
    parallel::for_ranges(n_cells, 64, [&](std::size_t begin, std::size_t end) {
      cell_metrics(matrix, percent_top, gene_subsets, largest_n, begin, end, out);
    });
  };
  auto genes_pass = [&] {
    const std::size_t tasks =
        parallel_passes ? std::max<std::size_t>(1, std::min(parallel::thread_count(), n_genes)) : 1;
    const std::size_t width = (n_genes + tasks - 1) / tasks;
    parallel::for_each_index(tasks, [&](std::size_t t) {
      gene_totals(indices, values, t * width, std::min((t + 1) * width, n_genes), gene_counts, gene_sums);
    });
  };
  parallel::join(cells_pass, genes_pass);

  const double cells = static_cast<double>(n_cells);
  out.n_cells_by_counts = std::move(gene_counts);
  out.mean_counts.resize(n_genes);
  out.pct_dropout_by_counts.resize(n_genes);
  out.gene_total_counts.resize(n_genes);
  for (std::size_t g = 0; g < n_genes; ++g) {
    const double count = out.n_cells_by_counts[g];
    out.mean_counts[g] = narrow_to_float(gene_sums[g] / cells);
    out.pct_dropout_by_counts[g] = narrow_to_float((1.0 - count / cells) * 100.0);
    out.gene_total_counts[g] = narrow_to_float(gene_sums[g]);
  }
  return out;
}

namespace {

// Matrix is const CsrMatrix& or CsrMatrix&&: the result copies or takes the structure accordingly.
template <class Matrix>
Result<sparse::CsrMatrix> sqrt_of(Matrix&& matrix) {
  const auto source = matrix.values();
  std::vector<float> values = memory::zeroed_vector<float>(source.size());
  parallel::for_ranges(source.size(), preprocess::block::kValueChunk, [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) values[i] = sqrtf(source[i]);
  });
  return std::forward<Matrix>(matrix).with_values(std::move(values));
}

}  // namespace

Result<sparse::CsrMatrix> sqrt(const sparse::CsrMatrix& matrix) { return sqrt_of(matrix); }
Result<sparse::CsrMatrix> sqrt(sparse::CsrMatrix&& matrix) { return sqrt_of(std::move(matrix)); }

}  // namespace tessaloom_core::qc

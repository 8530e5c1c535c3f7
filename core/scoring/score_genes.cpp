// Gene-set scoring. Genes are ranked by their mean over all cells (equal means sharing the lowest
// rank of their run) and cut into bins of K = round(n_genes / (n_bins - 1)) consecutive ranks. For
// each bin holding a gene of the set, up to ctrl_size genes of that bin are drawn as controls with
// MT19937 seeded from `seed`, shuffling the bin as numpy's legacy generator shuffles (masked
// rejection draws, from the last position down). The score of a cell is the mean of the set's genes
// minus the mean of the controls, both taken from the cell's row.
#include "core/scoring/score_genes.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <random>

#include "core/base/checked.hpp"
#include "core/base/format.hpp"
#include "core/base/parallel.hpp"
#include "core/base/total_order.hpp"
#include "core/sparse/column_bands.hpp"

namespace tessaloom_core::scoring {

namespace {

// An integer in [0, max] from 32-bit outputs: the smallest all-ones mask covering max, rejection
// above max.
std::uint32_t masked_interval(std::mt19937& generator, std::uint32_t max) {
  std::uint32_t mask = max;
  mask |= mask >> 1;
  mask |= mask >> 2;
  mask |= mask >> 4;
  mask |= mask >> 8;
  mask |= mask >> 16;
  std::uint32_t value;
  do {
    value = static_cast<std::uint32_t>(generator()) & mask;
  } while (value > max);
  return value;
}

// Each gene's sum of stored values (storage order, in 64 bits) divided by n_cells; the first
// non-finite value in storage order fails.
Result<std::vector<double>> gene_means(const sparse::CsrMatrix& matrix, std::span<const std::uint8_t> ascending) {
  const auto values = matrix.values();
  // The first non-finite value, looked for on the pool.
  const std::size_t none = values.size();
  std::vector<std::size_t> first_bad;
  const auto chunks = parallel::chunks(values.size(), std::size_t{1} << 20);
  first_bad.assign(chunks.size(), none);
  parallel::for_each_index(chunks.size(), [&](std::size_t c) {
    for (std::size_t k = chunks[c].begin; k < chunks[c].end; ++k) {
      if (!std::isfinite(values[k])) {
        first_bad[c] = k;
        return;
      }
    }
  });
  for (const std::size_t k : first_bad) {
    if (k != none) return Error::invalid_parameter("matrix", "finite values", format::value_text(values[k]));
  }
  std::vector<double> sums(static_cast<std::size_t>(matrix.n_cols()), 0.0);
  sparse::for_entries_by_column_band(matrix, ascending, [&](std::size_t, std::uint32_t gene, float value) {
    sums[gene] += static_cast<double>(value);
  });
  const double n_cells = static_cast<double>(matrix.n_rows());
  for (double& sum : sums) sum /= n_cells;
  return sums;
}

// Per cell, the mean over each subset's genes (ascending, pairwise disjoint), from one pass over the
// rows: a row's values in subset order summed in 64 bits, rounded once, times the float
// 1 / |subset|; of a gene the row stores twice, the later value counts. Rows are read sparse.
std::vector<std::vector<float>> row_means(const sparse::CsrMatrix& matrix,
                                          std::span<const std::span<const std::uint32_t>> subsets,
                                          std::span<const std::uint8_t> ascending) {
  const std::size_t n_genes = static_cast<std::size_t>(matrix.n_cols());
  constexpr std::uint8_t kNone = 0xFF;
  std::vector<std::uint8_t> subset_of(n_genes, kNone);
  std::vector<std::uint32_t> position_of(n_genes, 0);
  std::vector<float> factors;
  for (std::size_t s = 0; s < subsets.size(); ++s) {
    for (std::size_t p = 0; p < subsets[s].size(); ++p) {
      subset_of[subsets[s][p]] = static_cast<std::uint8_t>(s);
      position_of[subsets[s][p]] = static_cast<std::uint32_t>(p);
    }
    factors.push_back(static_cast<float>(1.0 / static_cast<double>(subsets[s].size())));
  }
  std::vector<std::vector<float>> means(subsets.size(), std::vector<float>(matrix.n_rows()));
  parallel::for_ranges(matrix.n_rows(), 512, [&](std::size_t begin, std::size_t end) {
    std::vector<double> sums(subsets.size());
    // Of an unordered row: per subset, (position, index within the row) of its entries.
    std::vector<std::vector<std::uint64_t>> found(subsets.size());
    for (std::size_t row = begin; row < end; ++row) {
      const auto indices = matrix.row_indices(row);
      const auto values = matrix.row_values(row);
      std::fill(sums.begin(), sums.end(), 0.0);
      if (ascending[row] != 0) {
        // Genes come in position order, a repeated gene's entries side by side.
        for (std::size_t k = 0; k < indices.size(); ++k) {
          const std::uint8_t s = subset_of[indices[k]];
          if (s == kNone || (k + 1 < indices.size() && indices[k + 1] == indices[k])) continue;
          sums[s] += static_cast<double>(values[k]);
        }
      } else {
        for (auto& list : found) list.clear();
        for (std::size_t k = 0; k < indices.size(); ++k) {
          const std::uint8_t s = subset_of[indices[k]];
          if (s != kNone) found[s].push_back((static_cast<std::uint64_t>(position_of[indices[k]]) << 32) | k);
        }
        for (std::size_t s = 0; s < subsets.size(); ++s) {
          std::vector<std::uint64_t>& list = found[s];
          std::sort(list.begin(), list.end());
          for (std::size_t i = 0; i < list.size(); ++i) {
            if (i + 1 < list.size() && (list[i + 1] >> 32) == (list[i] >> 32)) continue;
            sums[s] += static_cast<double>(values[static_cast<std::uint32_t>(list[i])]);
          }
        }
      }
      for (std::size_t s = 0; s < subsets.size(); ++s) means[s][row] = checked::narrow_to_float(sums[s]) * factors[s];
    }
  });
  return means;
}

}  // namespace

Result<std::vector<std::uint32_t>> control_set(std::span<const std::uint64_t> bins,
                                               std::span<const std::uint32_t> gene_set, std::uint64_t ctrl_size,
                                               std::uint64_t seed) {
  std::vector<std::uint64_t> visited;
  for (const std::uint32_t gene : gene_set) visited.push_back(bins[gene]);
  std::sort(visited.begin(), visited.end());
  visited.erase(std::unique(visited.begin(), visited.end()), visited.end());
  if (seed >= (std::uint64_t{1} << 32)) {
    return Error::invalid_parameter("seed", "below 2^32, as numpy requires", format::value_text(seed));
  }
  std::mt19937 generator(static_cast<std::uint32_t>(seed));
  std::vector<std::uint8_t> in_set(bins.size(), 0);
  for (const std::uint32_t gene : gene_set) in_set[gene] = 1;
  std::vector<std::uint8_t> chosen(bins.size(), 0);
  std::vector<std::uint32_t> candidates;
  std::vector<std::uint32_t> order;
  for (const std::uint64_t bin : visited) {
    candidates.clear();
    for (std::size_t j = 0; j < bins.size(); ++j) {
      if (bins[j] == bin) candidates.push_back(static_cast<std::uint32_t>(j));
    }
    const std::size_t n = candidates.size();
    if (ctrl_size < n) {
      order.resize(n);
      std::iota(order.begin(), order.end(), 0u);
      for (std::size_t i = n - 1; i >= 1; --i) {
        const std::uint32_t j = masked_interval(generator, static_cast<std::uint32_t>(i));
        std::swap(order[i], order[j]);
      }
      for (std::size_t i = 0; i < ctrl_size; ++i) chosen[candidates[order[i]]] = 1;
    } else {
      for (const std::uint32_t gene : candidates) chosen[gene] = 1;
    }
  }
  std::vector<std::uint32_t> controls;
  for (std::size_t j = 0; j < bins.size(); ++j) {
    if (chosen[j] != 0 && in_set[j] == 0) controls.push_back(static_cast<std::uint32_t>(j));
  }
  if (controls.empty()) {
    return Error::invalid_parameter("ctrl_size", "large enough to leave control genes outside the gene set",
                                    format::value_text(ctrl_size));
  }
  return controls;
}

Result<std::vector<float>> score_genes(const sparse::CsrMatrix& matrix, std::span<const std::uint32_t> gene_set,
                                       std::uint64_t ctrl_size, std::uint64_t n_bins, std::uint64_t seed,
                                       const tensor::Device& device) {
  if (n_bins < 2) return Error::invalid_parameter("n_bins", "at least 2", format::value_text(n_bins));
  const std::size_t n_cells = matrix.n_rows();
  if (n_cells == 0) return Error::invalid_parameter("matrix", "at least one cell", "0");
  const std::uint64_t n_genes = matrix.n_cols();
  for (const std::uint32_t gene : gene_set) {
    if (gene >= n_genes) {
      return Error::invalid_parameter("gene_set", "column indices inside the matrix", format::value_text(gene));
    }
  }
  if (gene_set.empty()) return Error::invalid_parameter("gene_set", "non-empty", "0");
  std::vector<std::uint32_t> genes(gene_set.begin(), gene_set.end());
  std::stable_sort(genes.begin(), genes.end());
  genes.erase(std::unique(genes.begin(), genes.end()), genes.end());

  const std::vector<std::uint8_t> ascending = sparse::ascending_rows(matrix);
  TL_TRY_ASSIGN(const std::vector<double> means, gene_means(matrix, ascending));
  const double quotient = static_cast<double>(n_genes) / static_cast<double>(n_bins - 1);
  const double width = std::nearbyint(quotient);  // the default rounding: halves to even
  const auto bin_width = checked::saturating_cast<std::uint64_t>(width);
  if (bin_width == 0) {
    return Error::invalid_parameter("n_bins", "no larger than the number of genes", format::value_text(n_bins));
  }
  // Minimum ranks: a stable sort by mean, runs of equal means sharing their first position + 1.
  std::vector<std::uint32_t> order(static_cast<std::size_t>(n_genes));
  std::iota(order.begin(), order.end(), 0u);
  std::stable_sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
    return total_order_key(means[a]) < total_order_key(means[b]);
  });
  std::vector<std::uint64_t> bins(order.size());
  std::size_t run_start = 0;
  for (std::size_t s = 0; s < order.size(); ++s) {
    if (means[order[s]] != means[order[run_start]]) run_start = s;
    bins[order[s]] = (run_start + 1) / bin_width;
  }
  TL_TRY_ASSIGN(const std::vector<std::uint32_t> controls, control_set(bins, genes, ctrl_size, seed));
  (void)device;  // the host is the only device this build computes on
  // The set's and the controls' means in one pass over the rows.
  const std::span<const std::uint32_t> subsets[2] = {genes, controls};
  const std::vector<std::vector<float>> row_mean = row_means(matrix, subsets, ascending);
  std::vector<float> scores(n_cells);
  for (std::size_t i = 0; i < n_cells; ++i) scores[i] = row_mean[0][i] - row_mean[1][i];
  return scores;
}

}  // namespace tessaloom_core::scoring

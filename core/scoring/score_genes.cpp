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

namespace tessaloom_core::scoring {

namespace {

constexpr std::uint32_t kNotInSubset = 0xFFFFFFFFu;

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
Result<std::vector<double>> gene_means(const sparse::CsrMatrix& matrix) {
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
  const std::size_t n_genes = static_cast<std::size_t>(matrix.n_cols());
  std::vector<double> sums(n_genes, 0.0);
  // Gene bands on the pool: every gene still sums its values in storage order.
  const std::size_t bands = std::max<std::size_t>(1, std::min(n_genes, parallel::thread_count()));
  const auto ranges = parallel::chunks(n_genes, (n_genes + bands - 1) / bands);
  const auto indices = matrix.indices();
  parallel::for_each_index(ranges.size(), [&](std::size_t b) {
    const auto lo = static_cast<std::uint32_t>(ranges[b].begin);
    const auto width = static_cast<std::uint32_t>(ranges[b].size());
    for (std::size_t k = 0; k < indices.size(); ++k) {
      if (indices[k] - lo < width) sums[indices[k]] += static_cast<double>(values[k]);
    }
  });
  const double n_cells = static_cast<double>(matrix.n_rows());
  for (double& sum : sums) sum /= n_cells;
  return sums;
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

Result<std::vector<float>> subset_row_means(const sparse::CsrMatrix& matrix, std::span<const std::uint32_t> subset,
                                            const tensor::Device& device) {
  // The host is the only device this build computes on; the rows are read sparse, never densified.
  (void)device;
  const std::size_t n_genes = static_cast<std::size_t>(matrix.n_cols());
  const std::size_t width = subset.size();
  std::vector<std::uint32_t> positions(n_genes, kNotInSubset);
  for (std::size_t p = 0; p < width; ++p) positions[subset[p]] = static_cast<std::uint32_t>(p);
  const float factor = static_cast<float>(1.0 / static_cast<double>(width));
  std::vector<float> means(matrix.n_rows());
  parallel::for_ranges(matrix.n_rows(), 512, [&](std::size_t begin, std::size_t end) {
    // (position, index within the row) of the row's entries in the subset.
    std::vector<std::uint64_t> found;
    for (std::size_t row = begin; row < end; ++row) {
      const auto indices = matrix.row_indices(row);
      const auto values = matrix.row_values(row);
      found.clear();
      for (std::size_t k = 0; k < indices.size(); ++k) {
        const std::uint32_t p = positions[indices[k]];
        if (p != kNotInSubset) found.push_back((static_cast<std::uint64_t>(p) << 32) | k);
      }
      std::sort(found.begin(), found.end());
      // The row's values in subset order, summed in 64 bits and rounded once; of a gene the row
      // stores twice, the later value counts.
      double sum = 0.0;
      for (std::size_t i = 0; i < found.size(); ++i) {
        if (i + 1 < found.size() && (found[i + 1] >> 32) == (found[i] >> 32)) continue;
        sum += static_cast<double>(values[static_cast<std::uint32_t>(found[i])]);
      }
      means[row] = checked::narrow_to_float(sum) * factor;
    }
  });
  return means;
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

  TL_TRY_ASSIGN(const std::vector<double> means, gene_means(matrix));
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
  TL_TRY_ASSIGN(const std::vector<float> set_means, subset_row_means(matrix, genes, device));
  TL_TRY_ASSIGN(const std::vector<float> control_means, subset_row_means(matrix, controls, device));
  std::vector<float> scores(n_cells);
  for (std::size_t i = 0; i < n_cells; ++i) scores[i] = set_means[i] - control_means[i];
  return scores;
}

}  // namespace tessaloom_core::scoring

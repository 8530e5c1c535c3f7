// Cell and gene filters: a keep-mask per row (cell) or per column (gene) from a minimum number of
// expressed entries (stored values > 0) or a minimum total of the stored values.
//
// Totals are 32-bit float sums taken one value at a time in storage order from +0, so a row's total
// is the same whichever form computes it; counts are exact 64-bit integers. Zero, negative and NaN
// stored values are not expressed, but every stored value enters the totals.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/base/error.hpp"
#include "core/sparse/csr_matrix.hpp"

namespace tessaloom_core::preprocess::filter {

// A keep-mask: one byte (0 or 1) per row or column, true meaning keep.
using Mask = std::vector<std::uint8_t>;

// The thresholds of one filter call; exactly one must be given (checked after the statistics).
struct Thresholds {
  std::optional<std::uint64_t> min_count;  // keep where expressed entries >= this (min_genes, min_cells)
  std::optional<float> min_total;          // keep where total >= this (min_counts); NaN keeps nothing
};

// The parameter names the threshold errors report.
inline constexpr const char* kCellThresholds = "min_genes/min_counts";
inline constexpr const char* kGeneThresholds = "min_cells/min_counts";

// Per-row or per-column statistics.
struct Reductions {
  std::vector<float> totals;
  std::vector<std::uint64_t> positive_counts;

  explicit Reductions(std::size_t n) : totals(n, 0.0f), positive_counts(n, 0) {}

  // One stored value into slot i: added to the total, counted when expressed.
  void add(std::size_t i, float value) {
    totals[i] = totals[i] + value;
    positive_counts[i] += value > 0.0f ? 1 : 0;
  }
};

// The mask from the statistics, or InvalidParameter (name, "exactly one of the two", "both" or
// "neither") unless exactly one threshold is given.
Result<Mask> threshold_mask(std::span<const float> totals, std::span<const std::uint64_t> counts,
                            const Thresholds& thresholds, const char* name);

// Per-row totals (from +0) and expressed counts, on the calling thread.
Reductions row_reductions(const sparse::CsrMatrix& matrix);

// Keep-mask of the rows (cells).
Result<Mask> filter_cells(const sparse::CsrMatrix& matrix, const Thresholds& thresholds);

// Keep-mask of the columns (genes): one running sum per column over all stored entries in order.
Result<Mask> filter_genes(const sparse::CsrMatrix& matrix, const Thresholds& thresholds);

}  // namespace tessaloom_core::preprocess::filter

/*
 * Computes cell and gene keep-masks from an already validated CsrMatrix on the calling thread:
 * rows through reduce_block_rows, columns through one serial pass over the stored entries, both
 * ending in threshold_mask.
 */
#include "core/preprocess/filter.hpp"

#include "core/base/checked.hpp"
#include "core/preprocess/row_sums.hpp"

namespace tessaloom_core::preprocess::filter {

Result<Mask> threshold_mask(std::span<const float> totals, std::span<const std::uint64_t> counts,
                            const Thresholds& thresholds, const char* name) {
  constexpr const char* kExactlyOne = "exactly one of the two";
  // Both thresholds are refused before either is looked at; neither is refused only at the end.
  if (thresholds.min_count && thresholds.min_total) return Error::invalid_parameter(name, kExactlyOne, "both");
  if (thresholds.min_count) {
    const std::uint64_t minimum = *thresholds.min_count;
    Mask mask(counts.size());
    // Counts {0, 3, 5} with min_count 3 give the mask {0, 1, 1}; min_count 0 keeps every slot.
    for (std::size_t i = 0; i < counts.size(); ++i) mask[i] = counts[i] >= minimum;
    return mask;
  }
  if (thresholds.min_total) {
    const float minimum = *thresholds.min_total;
    Mask mask(totals.size());
    // A NaN on either side compares false: such a total never passes.
    for (std::size_t i = 0; i < totals.size(); ++i) mask[i] = totals[i] >= minimum;
    return mask;
  }
  return Error::invalid_parameter(name, kExactlyOne, "neither");
}

Reductions row_reductions(const sparse::CsrMatrix& matrix) {
  Reductions rows(matrix.n_rows());
  // A validated matrix: every row's offsets are in order, so no row is refused.
  reduce_block_rows(matrix.indptr(), matrix.values(), 0, matrix.n_rows(), 0.0f,
                    [&](std::size_t r, const RowStatistics& row) {
                      rows.totals[r] = row.total;
                      rows.positive_counts[r] = row.positive_count;
                    });
  return rows;
}

Result<Mask> filter_cells(const sparse::CsrMatrix& matrix, const Thresholds& thresholds) {
  const Reductions rows = row_reductions(matrix);
  return threshold_mask(rows.totals, rows.positive_counts, thresholds, kCellThresholds);
}

Result<Mask> filter_genes(const sparse::CsrMatrix& matrix, const Thresholds& thresholds) {
  Reductions columns(checked::alloc_size(matrix.n_cols(), 1));
  const auto indices = matrix.indices();
  const auto values = matrix.values();
  // The column index is used directly as a slot, relying on the matrix's validation to keep it
  // below n_cols; entries are added in storage order, row by row.
  for (std::size_t k = 0; k < values.size(); ++k) columns.add(indices[k], values[k]);
  return threshold_mask(columns.totals, columns.positive_counts, thresholds, kGeneThresholds);
}

}  // namespace tessaloom_core::preprocess::filter

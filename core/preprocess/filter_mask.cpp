/*
 * Builds the cell and gene keep-masks straight from the caller's CSR arrays, checking their
 * contract in the same parallel pass that reduces them. Both routines first check the last and the
 * first offset; offset order and column bounds are checked per row inside the pass and recorded in
 * ContractFaults, and any fault becomes an error before threshold_mask runs. Cells are reduced
 * with reduce_block_rows; genes are summed per row block into private column vectors that are
 * merged serially.
 */
#include "core/preprocess/filter_mask.hpp"

#include <vector>

#include "core/base/checked.hpp"
#include "core/base/parallel.hpp"
#include "core/preprocess/row_sums.hpp"

namespace tessaloom_core::preprocess::block {

template <BlockIndex P>
Result<filter::Mask> filter_cells_mask(std::span<const P> indptr, std::span<const float> values,
                                       const filter::Thresholds& thresholds) {
  const std::uint64_t n_stored = values.size();
  TL_TRY_ASSIGN(const std::uint64_t n_rows, check_indptr(indptr, n_stored));
  TL_TRY(check_first_offset(indptr));

  filter::Reductions rows(n_rows);
  ContractFaults faults;
  // Each task writes only the slots of its own rows, so the statistics need no locking; a range
  // whose offsets are out of order is marked as an offsets fault.
  parallel::for_ranges(n_rows, kMinRows, [&](std::size_t begin, std::size_t end) {
    const bool in_order =
        reduce_block_rows(indptr, values, begin, end, 0.0f, [&](std::size_t r, const RowStatistics& row) {
          rows.totals[r] = row.total;
          rows.positive_counts[r] = row.positive_count;
        });
    if (!in_order) faults.offsets();
  });
  // n_cols is 0 because this pass reads no column indices, so only an offsets fault can be
  // reported.
  TL_TRY(faults.status(indptr, n_stored, 0));
  return filter::threshold_mask(rows.totals, rows.positive_counts, thresholds, filter::kCellThresholds);
}

template <BlockIndex P, BlockIndex C>
Result<filter::Mask> filter_genes_mask(std::span<const P> indptr, std::span<const C> indices,
                                       std::span<const float> values, std::uint64_t n_cols,
                                       const filter::Thresholds& thresholds) {
  const std::uint64_t n_stored = values.size();
  TL_TRY_ASSIGN(const std::uint64_t n_rows, check_indptr(indptr, n_stored));
  // indices may be longer than values; row_entries keeps every e below n_stored, so only its first
  // n_stored entries are read.
  TL_TRY(check_indices_cover(indices.size(), n_stored));
  TL_TRY(check_first_offset(indptr));

  const std::size_t width = checked::alloc_size(n_cols, 1);
  const auto blocks = parallel::row_blocks(n_rows, kMinRows);
  // A column's total and count side by side: one cache line per stored entry instead of two.
  struct ColumnSums {
    float total = 0.0f;
    std::uint64_t positive_count = 0;
  };
  // One vector of n_cols sums per row block, so memory grows as blocks times columns.
  std::vector<std::vector<ColumnSums>> partials(blocks.size(), std::vector<ColumnSums>(width));
  ContractFaults faults;
  parallel::for_each_index(blocks.size(), [&](std::size_t k) {
    std::vector<ColumnSums>& block = partials[k];
    for (std::size_t r = blocks[k].begin; r < blocks[k].end; ++r) {
      const auto entries = row_entries(indptr, r, n_stored);
      if (!entries) return faults.offsets();
      for (std::size_t e = entries->begin; e < entries->end; ++e) {
        const std::uint64_t column = widen(indices[e]);
        // Negative indices widen to huge values and are refused here, before they index the
        // block's vector.
        if (column >= n_cols) return faults.columns();
        const float value = values[e];
        block[column].total = block[column].total + value;
        block[column].positive_count += value > 0.0f ? 1 : 0;
      }
    }
  });
  TL_TRY(faults.status(indptr, n_stored, n_cols));

  filter::Reductions columns(width);
  // Partials are added in block order from +0, so a column's total is the sum of per-block float
  // totals, each taken in storage order within its block.
  for (const std::vector<ColumnSums>& block : partials) {
    for (std::size_t c = 0; c < width; ++c) {
      columns.totals[c] = columns.totals[c] + block[c].total;
      columns.positive_counts[c] += block[c].positive_count;
    }
  }
  return filter::threshold_mask(columns.totals, columns.positive_counts, thresholds, filter::kGeneThresholds);
}

#define TL_INSTANTIATE_CELLS(P)                                                                  \
  template Result<filter::Mask> filter_cells_mask<P>(std::span<const P>, std::span<const float>, \
                                                     const filter::Thresholds&);
#define TL_INSTANTIATE_GENES(P, C)                       \
  template Result<filter::Mask> filter_genes_mask<P, C>( \
      std::span<const P>, std::span<const C>, std::span<const float>, std::uint64_t, const filter::Thresholds&);
TL_FOR_EACH_INDEX(TL_INSTANTIATE_CELLS)
TL_FOR_EACH_INDEX_PAIR(TL_INSTANTIATE_GENES)
#undef TL_INSTANTIATE_CELLS
#undef TL_INSTANTIATE_GENES

}  // namespace tessaloom_core::preprocess::block

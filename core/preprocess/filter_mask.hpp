// The cell and gene filters of a block, straight on the caller's CSR arrays (any index types).
//
// Cells: each row's statistics depend on that row alone, so rows go to tasks of at least kMinRows
// and the totals equal the classic filter's bit for bit. Genes: row blocks with their own zeroed
// accumulators, added column by column in block order on the calling thread; counts never depend
// on the thread count, totals do through the block boundaries (a single block gives the classic
// totals).
#pragma once

#include <cstdint>
#include <span>

#include "core/base/error.hpp"
#include "core/preprocess/block_input.hpp"
#include "core/preprocess/filter.hpp"

namespace tessaloom_core::preprocess::block {

template <BlockIndex P>
Result<filter::Mask> filter_cells_mask(std::span<const P> indptr, std::span<const float> values,
                                       const filter::Thresholds& thresholds);

// Reads one index per stored value: a longer `indices` is fine, a shorter one is refused.
template <BlockIndex P, BlockIndex C>
Result<filter::Mask> filter_genes_mask(std::span<const P> indptr, std::span<const C> indices,
                                       std::span<const float> values, std::uint64_t n_cols,
                                       const filter::Thresholds& thresholds);

}  // namespace tessaloom_core::preprocess::block

// Total-count normalisation of a block, rewriting the caller's values in place.
//
// Row totals are 32-bit sums in storage order from -0 (an empty row's total is -0); the target is
// the caller's or the median of the block's totals; rows with a total above zero are multiplied by
// target / total, all others are left alone. Every check, the offsets' order included, passes
// before the first value is written.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <vector>

#include "core/base/error.hpp"
#include "core/base/function_ref.hpp"
#include "core/preprocess/block_input.hpp"

namespace tessaloom_core::preprocess::block {

// Per-row totals after the offsets checks (check_indptr, first offset 0, offsets in order).
template <BlockIndex P>
Result<std::vector<float>> row_totals(std::span<const P> indptr, std::span<const float> values);

// Calls op(row, the row's values) for every row, in tasks of at least kMinRows rows. The offsets
// must have passed row_totals' checks; a row whose offsets changed since is skipped, never read
// outside `values`.
template <BlockIndex P>
void for_each_row_mut(std::span<const P> indptr, std::span<float> values,
                      FunctionRef<void(std::size_t, std::span<float>)> op);

// Median in the total order of floats (parallel sort); none for no values.
std::optional<float> median_of(std::span<const float> values);

// The target used (none when the block has no rows and no target was given), or an Error with
// `values` unchanged.
template <BlockIndex P>
Result<std::optional<float>> normalize_total_inplace(std::span<const P> indptr, std::span<float> values,
                                                     std::optional<float> target_sum);

}  // namespace tessaloom_core::preprocess::block

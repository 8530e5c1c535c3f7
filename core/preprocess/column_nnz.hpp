// Stored entries per column of a block's column indices: each chunk of the indices counts into its
// own vector, and the chunks' integer counts are added, so the result does not depend on the split.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "core/base/error.hpp"
#include "core/preprocess/block_input.hpp"

namespace tessaloom_core::preprocess::block {

// Stored entries per column. A column index at or above n_cols is refused, and so is a column
// holding 2^32 entries or more.
template <BlockIndex I>
Result<std::vector<std::uint32_t>> column_nnz(std::span<const I> indices, std::uint64_t n_cols);

}  // namespace tessaloom_core::preprocess::block

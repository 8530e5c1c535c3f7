// Scaling of a block straight from the caller's CSR arrays into a dense float32 output.
//
// gene_moments applies the moment rule of scale.hpp with row-block partial sums: each block sums
// into its own zeroed arrays, and the block partials are combined as a halving tree (a run of k
// blocks splits into its first floor(k/2) blocks and the rest), so the moments depend only on the
// input and the pool's thread count. One block (at most kMinRows rows, or one thread) gives the
// classic scale's moments to the bit.
//
// scale_into_with writes the output in one pass: each row starts as a copy of the template row (the
// scaled and clipped implicit zero of every gene), then each stored entry overwrites its column.
// The clip with centring clamps to [-m, m] as two steps (below -m becomes -m, then above m becomes
// m), so NaN stays NaN; without centring it is the IEEE minimum that ignores a NaN operand.
#pragma once

#include <cstdint>
#include <span>

#include "core/base/error.hpp"
#include "core/preprocess/block_input.hpp"
#include "core/preprocess/scale.hpp"

namespace tessaloom_core::preprocess::block {

// Per-gene means and deviations of a block; requires as many indices as values.
template <BlockIndex P, BlockIndex C>
Result<scale::GeneMoments> gene_moments(std::span<const P> indptr, std::span<const C> indices,
                                        std::span<const float> values, std::uint64_t n_cols);

// Fills `out` (n_rows x n_cols, row-major) with the block scaled by the given means and deviations,
// used as they are (a deviation of 0 gives infinities or NaN).
template <BlockIndex P, BlockIndex C>
Status scale_into_with(std::span<const P> indptr, std::span<const C> indices, std::span<const float> values,
                       std::uint64_t n_cols, const scale::ScaleParams& params, std::span<const float> means,
                       std::span<const float> deviations, std::span<float> out);

// The whole of scale_dense: at least 2 cells, the block's own moments, then scale_into_with.
template <BlockIndex P, BlockIndex C>
Status scale_dense(std::span<const P> indptr, std::span<const C> indices, std::span<const float> values,
                   std::uint64_t n_cols, const scale::ScaleParams& params, std::span<float> out);

}  // namespace tessaloom_core::preprocess::block

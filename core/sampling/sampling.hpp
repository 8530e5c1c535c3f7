// Seeded subsampling of cells and downsampling of counts.
//
// Both follow exactly from the seed: which cells are kept and which counts removed reach the user,
// so the samplers, their choice and the order of draws are fixed (see sampling.cpp).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/base/error.hpp"
#include "core/base/random.hpp"
#include "core/sparse/csr_matrix.hpp"

namespace tessaloom_core::sampling {

// Whether a drawn cell or count unit goes back into the urn before the next draw.
enum class Replacement {
  Without,  // every draw distinct
  With,     // independent draws; the same one may come twice
};

// The choices of one downsampling; exactly one of the two targets is given.
struct DownsampleParams {
  std::optional<float> counts_per_cell;            // per-cell ceiling on the counts, a whole count
  std::optional<float> total_counts;               // the whole matrix's count afterwards, a whole count
  Replacement replacement = Replacement::Without;  // how the surviving units are drawn
  std::uint64_t seed = 0;                          // seed of every draw
};

// `n_keep` cell indices out of `n_cells`, in the order the sampler produced them (not sorted):
// independent uniform draws with replacement, distinct indices without. `n_cells` must be below
// 2^32, the range of the 32-bit indices.
Result<std::vector<std::uint32_t>> subsample(std::uint64_t n_cells, std::uint64_t n_keep, Replacement replacement,
                                             std::uint64_t seed);

// Removes counts at random until every cell holds at most `counts_per_cell` counts, or the whole
// matrix exactly `total_counts` (exactly one of the two is given in `params`). Stored values must be whole
// non-negative counts below 2^64 whose row totals (and, in total mode, the matrix total) stay below
// 2^64. Entries that end at zero are dropped, explicitly stored zeros included.
Result<sparse::CsrMatrix> downsample_counts(const sparse::CsrMatrix& matrix, const DownsampleParams& params);

// Rewrites each count of `values` with its thinned count so that exactly `target` units survive:
// without replacement each surviving unit is one of the entry's own units; with replacement the
// `target` units are drawn from the counts as from an urn with replacement. Requires target < total
// and total = the sum of the counts.
void thin(std::span<float> values, std::uint64_t total, std::uint64_t target, Replacement replacement,
          random::SeededRng& rng);

}  // namespace tessaloom_core::sampling

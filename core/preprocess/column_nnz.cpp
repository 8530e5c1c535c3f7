/*
 * Counts stored entries per column of a block's index array in parallel. The indices are cut into
 * chunks, each counted into a private 64-bit vector of n_cols slots; after the pass the vectors
 * are added serially and narrowed to 32 bits, refusing any column that does not fit.
 */
#include "core/preprocess/column_nnz.hpp"

#include <algorithm>
#include <atomic>
#include <limits>
#include <string>

#include "core/base/checked.hpp"
#include "core/base/parallel.hpp"

namespace tessaloom_core::preprocess::block {

template <BlockIndex I>
Result<std::vector<std::uint32_t>> column_nnz(std::span<const I> indices, std::uint64_t n_cols) {
  const std::size_t width = checked::alloc_size(n_cols, 1);
  // Roughly one chunk per thread, never smaller than kValueChunk: 1,000,000 indices on 8 threads
  // give chunks of 125,000, while 100,000 indices give 65,536 and so two chunks.
  const std::size_t chunk_len = std::max(indices.size() / parallel::thread_count(), kValueChunk);
  const auto chunks = parallel::chunks(indices.size(), chunk_len);

  // Each chunk counts into its own vector; integer sums make the result independent of the split.
  std::vector<std::vector<std::uint64_t>> chunk_counts(chunks.size());
  std::atomic<bool> bad{false};
  parallel::for_each_index(chunks.size(), [&](std::size_t k) {
    std::vector<std::uint64_t> counts(width, 0);
    for (std::size_t i = chunks[k].begin; i < chunks[k].end; ++i) {
      const std::uint64_t c = widen(indices[i]);
      if (c >= n_cols) {
        bad.store(true, std::memory_order_relaxed);
        // A bad chunk leaves its slot empty; that slot is never read, because the error returns
        // before the totals are added.
        return;
      }
      ++counts[c];
    }
    chunk_counts[k] = std::move(counts);
  });
  if (bad.load()) return out_of_range_column(n_cols);

  std::vector<std::uint64_t> totals(width, 0);
  for (const auto& counts : chunk_counts) {
    for (std::size_t c = 0; c < width; ++c) totals[c] += counts[c];
  }
  std::vector<std::uint32_t> out(width);
  for (std::size_t c = 0; c < width; ++c) {
    if (totals[c] > std::numeric_limits<std::uint32_t>::max()) {
      return Error::shape("fewer than 4294967296 entries per column",
                          std::to_string(totals[c]) + " entries in column " + std::to_string(c));
    }
    out[c] = static_cast<std::uint32_t>(totals[c]);
  }
  return out;
}

#define TL_INSTANTIATE(I) template Result<std::vector<std::uint32_t>> column_nnz<I>(std::span<const I>, std::uint64_t);
TL_FOR_EACH_INDEX(TL_INSTANTIATE)
#undef TL_INSTANTIATE

}  // namespace tessaloom_core::preprocess::block

/*
 * Checks the caller's CSR arrays against the block contract before any routine trusts them, and
 * turns faults noticed inside a parallel pass into the same error texts. check_indptr yields
 * n_rows, check_offsets adds the first-offset and ordering rules, check_columns bounds every
 * column index, and the two length checks compare `indices` with the stored-value count.
 * check_first_offset reads indptr[0] without a length check, so it must follow check_indptr, which
 * refuses an empty indptr. The templates are defined here and explicitly instantiated for int32,
 * int64 and uint32.
 */
#include "core/preprocess/block_input.hpp"

#include <algorithm>
#include <atomic>
#include <string>

#include "core/base/parallel.hpp"

namespace tessaloom_core::preprocess::block {

Error out_of_range_column(std::uint64_t n_cols) {
  return Error::shape("column indices below " + std::to_string(n_cols), "an out-of-range column index");
}

// Only the length and the last offset are checked here: indptr {0, 2, 5} with 5 stored values
// gives 2 rows, while {0, 2, 4} is refused, naming 4.
template <BlockIndex I>
Result<std::uint64_t> check_indptr(std::span<const I> indptr, std::uint64_t n_stored) {
  if (indptr.empty()) return Error::shape("indptr of length n_rows + 1", "an empty indptr");
  const std::uint64_t last = widen(indptr.back());
  if (last != n_stored) {
    return Error::shape("indptr ending at " + std::to_string(n_stored) + " stored values",
                        "indptr ending at " + std::to_string(last));
  }
  return std::uint64_t{indptr.size() - 1};
}

template <BlockIndex I>
Result<std::uint64_t> check_offsets(std::span<const I> indptr, std::uint64_t n_stored) {
  TL_TRY_ASSIGN(const std::uint64_t n_rows, check_indptr(indptr, n_stored));
  const std::uint64_t first = widen(indptr[0]);
  if (first != 0) return Error::shape("indptr starting at 0", "indptr starting at " + std::to_string(first));
  // A serial scan that stops at the first decrease: indptr {0, 3, 2} reports row 1, since
  // indptr[1] = 3 is followed by 2.
  for (std::size_t j = 1; j < indptr.size(); ++j) {
    if (widen(indptr[j]) < widen(indptr[j - 1])) {
      const std::string row = std::to_string(j - 1);
      return Error::shape("a non-decreasing indptr", "indptr[" + row + "] = " + std::to_string(widen(indptr[j - 1])) +
                                                         " followed by " + std::to_string(widen(indptr[j])) +
                                                         ", so row " + row + " runs backwards");
    }
  }
  return n_rows;
}

template <BlockIndex I>
Status check_columns(std::span<const I> indices, std::uint64_t n_cols) {
  // Tasks only ever set the flag, so relaxed stores are enough, and it is read once for_ranges has
  // returned. The bad index itself is not kept, so the error names only the bound.
  std::atomic<bool> bad{false};
  parallel::for_ranges(indices.size(), kValueChunk, [&](std::size_t begin, std::size_t end) {
    const bool chunk_bad =
        std::any_of(indices.begin() + begin, indices.begin() + end, [n_cols](I c) { return widen(c) >= n_cols; });
    if (chunk_bad) bad.store(true, std::memory_order_relaxed);
  });
  if (bad.load()) return out_of_range_column(n_cols);
  return {};
}

Status check_indices_length(std::size_t n_indices, std::size_t n_stored) {
  if (n_indices != n_stored) {
    return Error::shape(std::to_string(n_stored) + " indices", std::to_string(n_indices) + " indices");
  }
  return {};
}

Status check_indices_cover(std::size_t n_indices, std::size_t n_stored) {
  // A longer `indices` passes; a shorter one gets check_indices_length's text, so 3 indices for 5
  // stored values reports "5 indices" against "3 indices".
  if (n_indices < n_stored) return check_indices_length(n_indices, n_stored);
  return {};
}

template <BlockIndex I>
Status check_first_offset(std::span<const I> indptr) {
  const std::uint64_t first = widen(indptr[0]);
  if (first != 0) return Error::shape("indptr starting at 0", "indptr starting at " + std::to_string(first));
  return {};
}

template <BlockIndex I>
Status ContractFaults::status(std::span<const I> indptr, std::uint64_t n_stored, std::uint64_t n_cols) const {
  // Offsets are reported before columns. The serial re-check either returns its own text for the
  // fault it finds or, when it finds none, falls through to the changed-offsets error below.
  if (offsets_.load()) {
    auto checked = check_offsets(indptr, n_stored);
    if (!checked) return std::move(checked).error();
    // The pass saw offsets that a serial look no longer finds: another thread rewrote them.
    return Error::shape("offsets that stay fixed during the call", "offsets changed while it ran");
  }
  if (columns_.load()) return out_of_range_column(n_cols);
  return {};
}

#define TL_INSTANTIATE(I)                                                             \
  template Result<std::uint64_t> check_indptr<I>(std::span<const I>, std::uint64_t);  \
  template Result<std::uint64_t> check_offsets<I>(std::span<const I>, std::uint64_t); \
  template Status check_columns<I>(std::span<const I>, std::uint64_t);                \
  template Status check_first_offset<I>(std::span<const I>);                          \
  template Status ContractFaults::status<I>(std::span<const I>, std::uint64_t, std::uint64_t) const;
TL_INSTANTIATE(std::int32_t)
TL_INSTANTIATE(std::int64_t)
TL_INSTANTIATE(std::uint32_t)
#undef TL_INSTANTIATE

}  // namespace tessaloom_core::preprocess::block

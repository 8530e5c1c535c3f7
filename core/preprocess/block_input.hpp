// The input contract of the block routines, which work on the caller's CSR arrays as they are
// (int32, int64 or uint32 index arrays, float32 values), without building a CsrMatrix. Every offset
// and column index is widened to 64 bits when read (signed types sign-extended), so a negative one
// fails every bound.
//
// The caller's contract (first offset 0, non-decreasing offsets, columns below n_cols) is checked
// before any work that trusts it: a block that breaks it is refused with the CSR matrix's texts and
// nothing outside the caller's arrays is read, nothing of `values` written.
#pragma once

#include <atomic>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <type_traits>

#include "core/base/error.hpp"
#include "core/base/parallel.hpp"

namespace tessaloom_core::preprocess::block {

// The index types a block's index arrays may have.
template <class I>
concept BlockIndex = std::same_as<I, std::int32_t> || std::same_as<I, std::int64_t> || std::same_as<I, std::uint32_t>;

template <BlockIndex I>
constexpr std::uint64_t widen(I value) {
  if constexpr (std::is_signed_v<I>) {
    return static_cast<std::uint64_t>(static_cast<std::int64_t>(value));
  } else {
    return static_cast<std::uint64_t>(value);
  }
}

// Values are processed in chunks of this many, indices in chunks of at least this many.
constexpr std::size_t kValueChunk = 65536;
// Minimum rows per row task and per row block.
constexpr std::size_t kMinRows = 256;

// n_rows of a block: indptr must not be empty and must end at n_stored.
template <BlockIndex I>
Result<std::uint64_t> check_indptr(std::span<const I> indptr, std::uint64_t n_stored);

// check_indptr plus the rest of the offsets contract: first offset 0, offsets never decreasing.
// Afterwards every row's range lies inside [0, n_stored).
template <BlockIndex I>
Result<std::uint64_t> check_offsets(std::span<const I> indptr, std::uint64_t n_stored);

// The refusal of a column index at or above n_cols.
Error out_of_range_column(std::uint64_t n_cols);

// Every column index below n_cols.
template <BlockIndex I>
Status check_columns(std::span<const I> indices, std::uint64_t n_cols);

// Lengths of `indices` and `values` must agree.
Status check_indices_length(std::size_t n_indices, std::size_t n_stored);

// At least one index per stored value, for routines that accept a longer `indices` and read only
// its first n_stored entries. Same texts as check_indices_length.
Status check_indices_cover(std::size_t n_indices, std::size_t n_stored);

// The first offset must be 0 (the text of check_offsets). O(1), for routines that check the rest
// of the offsets inside their own pass over the rows.
template <BlockIndex I>
Status check_first_offset(std::span<const I> indptr);

// The stored entries of one row, or nothing when its offsets run backwards or past n_stored. Each
// offset is read once, so the range stays inside `values` even if the caller's array changes.
template <BlockIndex I>
std::optional<parallel::Range> row_entries(std::span<const I> indptr, std::size_t row, std::uint64_t n_stored) {
  const std::uint64_t begin = widen(indptr[row]);
  const std::uint64_t end = widen(indptr[row + 1]);
  if (begin > end || end > n_stored) return std::nullopt;
  return parallel::Range{static_cast<std::size_t>(begin), static_cast<std::size_t>(end)};
}

// Faults of a block's contract noticed inside a parallel pass (offsets out of order, columns out of
// range). A task that notices one stops; the pass reports it after it ends, offsets first.
class ContractFaults {
 public:
  void offsets() { offsets_.store(true, std::memory_order_relaxed); }
  void columns() { columns_.store(true, std::memory_order_relaxed); }

  // The error for what was noticed: the texts of check_offsets, then of check_columns.
  template <BlockIndex I>
  Status status(std::span<const I> indptr, std::uint64_t n_stored, std::uint64_t n_cols) const;

 private:
  std::atomic<bool> offsets_{false};
  std::atomic<bool> columns_{false};
};

}  // namespace tessaloom_core::preprocess::block

// Explicit instantiation lists of the block routines: X(I) for each index type, X(P, C) for each of
// the nine (indptr, indices) pairs.
#define TL_FOR_EACH_INDEX(X) X(std::int32_t) X(std::int64_t) X(std::uint32_t)
// clang-format off
#define TL_FOR_EACH_INDEX_PAIR(X)                                                          \
  X(std::int32_t, std::int32_t) X(std::int32_t, std::int64_t) X(std::int32_t, std::uint32_t) \
  X(std::int64_t, std::int32_t) X(std::int64_t, std::int64_t) X(std::int64_t, std::uint32_t) \
  X(std::uint32_t, std::int32_t) X(std::uint32_t, std::int64_t) X(std::uint32_t, std::uint32_t)
// clang-format on

// Block routines: they work on the caller's CSR arrays as they are (int32, int64 or uint32 index
// arrays, float32 values), without building a CsrMatrix. Every offset and column index is widened to
// 64 bits when read (signed types sign-extended), so a negative one fails every bound.
//
// The caller's contract (first offset 0, non-decreasing offsets, columns below n_cols) is checked
// before any work that trusts it: a block that breaks it is refused with the CSR matrix's texts and
// nothing outside the caller's arrays is read, nothing of `values` written.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <span>
#include <type_traits>
#include <vector>

#include "core/error.hpp"

namespace tessaloom_core::preprocess::inplace {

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

// Every column index below n_cols.
template <BlockIndex I>
Status check_columns(std::span<const I> indices, std::uint64_t n_cols);

// Lengths of `indices` and `values` must agree.
Status check_indices_length(std::size_t n_indices, std::size_t n_stored);

// log1pf of every value, in place.
void log1p_inplace(std::span<float> values);

// Stored entries per column. A column index at or above n_cols is refused.
template <BlockIndex I>
Result<std::vector<std::uint32_t>> column_nnz(std::span<const I> indices, std::uint64_t n_cols);

}  // namespace tessaloom_core::preprocess::inplace

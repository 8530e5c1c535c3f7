// Per-row totals and expressed counts, shared by the cell filters and total-count normalisation.
//
// A row's total is a 32-bit float sum of its stored values, one at a time in storage order, so its
// bits are fixed. That makes one row a chain of dependent additions; reducing a few rows side by
// side lets the processor overlap their independent chains without changing any row's order.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "core/preprocess/block_input.hpp"

namespace tessaloom_core::preprocess {

struct RowStatistics {
  float total = 0.0f;               // sum of the stored values in storage order
  std::uint64_t positive_count = 0;  // stored values > 0 (expressed)
};

// Rows reduced side by side.
inline constexpr std::size_t kRowsTogether = 4;

// Statistics of up to kRowsTogether rows, each total starting from `start` (+0 or -0).
void reduce_rows(std::span<const std::span<const float>> rows, float start, std::span<RowStatistics> out);

// Statistics of rows [begin, end) of a block, handed to store(row, statistics) in row order. Stops
// and returns false at a group holding a row whose offsets run backwards or past the values.
template <block::BlockIndex P, class Store>
bool reduce_block_rows(std::span<const P> indptr, std::span<const float> values, std::size_t begin, std::size_t end,
                       float start, Store store) {
  std::array<std::span<const float>, kRowsTogether> rows;
  std::array<RowStatistics, kRowsTogether> statistics;
  for (std::size_t first = begin; first < end; first += kRowsTogether) {
    const std::size_t count = std::min(kRowsTogether, end - first);
    for (std::size_t i = 0; i < count; ++i) {
      const auto entries = block::row_entries(indptr, first + i, values.size());
      if (!entries) return false;
      rows[i] = values.subspan(entries->begin, entries->size());
    }
    reduce_rows({rows.data(), count}, start, {statistics.data(), count});
    for (std::size_t i = 0; i < count; ++i) store(first + i, statistics[i]);
  }
  return true;
}

}  // namespace tessaloom_core::preprocess

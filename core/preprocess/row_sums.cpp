/*
 * Computes the statistics of up to kRowsTogether rows, each total built one value at a time in
 * storage order from start, so interleaving rows never changes any row's bits.
 */
#include "core/preprocess/row_sums.hpp"

#include <algorithm>

namespace tessaloom_core::preprocess {

namespace {

void add(RowStatistics& row, float value) {
  row.total = row.total + value;
  row.positive_count += value > 0.0f ? 1 : 0;
}

}  // namespace

void reduce_rows(std::span<const std::span<const float>> rows, float start, std::span<RowStatistics> out) {
  std::array<RowStatistics, kRowsTogether> sums;
  sums.fill(RowStatistics{start, 0});
  std::size_t common = 0;
  // Only a full group interleaves; a shorter one leaves common at 0 and sums each row alone.
  if (rows.size() == kRowsTogether) {
    common = rows[0].size();
    for (const auto& row : rows) common = std::min(common, row.size());
    for (std::size_t k = 0; k < common; ++k) {
      for (std::size_t i = 0; i < kRowsTogether; ++i) add(sums[i], rows[i][k]);
    }
  }
  for (std::size_t i = 0; i < rows.size(); ++i) {
    for (std::size_t k = common; k < rows[i].size(); ++k) add(sums[i], rows[i][k]);
    out[i] = sums[i];
  }
}

}  // namespace tessaloom_core::preprocess

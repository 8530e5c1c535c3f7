// Rank sums of one gene with its zeros left implicit.
//
// The cells taking part are ranked 1..n by value: stored negative values first, then every cell
// without a stored value (one tie block of zeros, never materialised), then stored positive values;
// tied values share their average rank. Each group's rank sum R_k becomes the normal z-score
//   z = (R_k - n_k (n + 1) / 2) / sqrt(f n_k (n - n_k) (n + 1) / 12),
// with the tie factor f = 1 - T / (n^3 - n), T the sum of t^3 - t over tie blocks of size t.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "core/base/total_order.hpp"

namespace tessaloom_core::markers {

// One stored non-zero value of one cell, packed so that a plain integer sort orders entries by
// value in the IEEE total order: the value's total-order key in the high half, the cell's code in
// the low half. Every NaN is given the key of the positive quiet NaN, so that NaNs of either sign
// rank above every number.
using Entry = std::uint64_t;

inline Entry make_entry(float value, std::uint32_t code) {
  const std::uint32_t key = value != value ? 0xFFC00000u : total_order_key(value);
  return (static_cast<std::uint64_t>(key) << 32) | code;
}
inline std::uint32_t entry_code(Entry entry) { return static_cast<std::uint32_t>(entry); }
inline std::uint32_t entry_key(Entry entry) { return static_cast<std::uint32_t>(entry >> 32); }
// The entry's value (any NaN comes back as the positive quiet NaN).
inline float entry_value(Entry entry) { return from_total_order_key(entry_key(entry)); }
inline Entry with_code(Entry entry, std::uint32_t code) { return (entry & ~std::uint64_t{0xFFFFFFFFu}) | code; }

struct RankSums {
  std::vector<double> rank_sums;  // one per code
  double tie_sum = 0.0;           // T
};

// Ranks one gene's entries (sorting them in place) among n taking-part cells; group_sizes holds
// the taking-part cells of each code. Requires entries.size() <= n and, per code, no more entries
// than cells.
RankSums rank_entries(std::span<Entry> entries, std::span<const std::uint64_t> group_sizes, std::uint64_t n);

// The z-score of a code of n_k cells with rank sum R among n cells; NaN (empty or full groups,
// all values tied under the tie correction) becomes 0.
double rank_sum_z(double rank_sum, std::uint64_t n_k, std::uint64_t n, double tie_sum, bool tie_correct);

}  // namespace tessaloom_core::markers

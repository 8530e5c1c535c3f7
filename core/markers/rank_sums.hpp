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
#include <optional>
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

// Sorts entries by value (total order; entries of equal value in any order). Long runs go through
// a radix sort on the value's key, which uses `buffer` as its second array.
void sort_entries(std::span<Entry> entries, std::vector<Entry>& buffer);

// Ranks entries sorted by value among n taking-part cells; group_sizes holds the taking-part cells
// of each code. Requires entries.size() <= n and, per code, no more entries than cells.
RankSums rank_sorted(std::span<const Entry> sorted, std::span<const std::uint64_t> group_sizes, std::uint64_t n);

// Sorts one gene's entries in place, then ranks them.
RankSums rank_entries(std::span<Entry> entries, std::span<const std::uint64_t> group_sizes, std::uint64_t n);

// The z-score of a code of n_k cells with rank sum R among n cells; NaN (empty or full groups,
// all values tied under the tie correction) becomes 0.
double rank_sum_z(double rank_sum, std::uint64_t n_k, std::uint64_t n, double tie_sum, bool tie_correct);

// Reference mode from one ranking of a gene: the entries carry their cells' labels; each group g is
// ranked against the reference r alone (codes 0 and 1, n = n_g + n_r) by merging the two groups'
// sorted values. Calls write(g, z) for every g != r.
class ReferenceRanking {
 public:
  template <class Write>
  void z_scores(std::span<Entry> entries, std::span<const std::uint64_t> group_sizes, std::uint32_t reference,
                bool tie_correct, Write&& write) {
    split_by_label(entries, group_sizes.size());
    const std::uint64_t n_r = group_sizes[reference];
    for (std::uint32_t g = 0; g < group_sizes.size(); ++g) {
      if (g == reference) continue;
      merge_pair(g, reference);
      const std::uint64_t sizes[2] = {group_sizes[g], n_r};
      const RankSums ranked = rank_sorted(merged_, sizes, sizes[0] + sizes[1]);
      write(g, rank_sum_z(ranked.rank_sums[0], sizes[0], sizes[0] + sizes[1], ranked.tie_sum, tie_correct));
    }
  }

 private:
  // Sorts the entries and lays them out label by label, each label's values still sorted.
  void split_by_label(std::span<Entry> entries, std::size_t n_groups);
  // The entries of labels g (code 0) and r (code 1), sorted by value.
  void merge_pair(std::uint32_t g, std::uint32_t r);

  std::vector<Entry> buffer_;
  std::vector<Entry> by_label_;
  std::vector<std::size_t> starts_;
  std::vector<Entry> merged_;
};

// The ranking of one gene at a time for every path of the test (CSR, dense, streamed): each group
// against its rest (codes are labels; all n_cells take part) or, with a reference, each other group
// against the reference alone. Scratch is kept across the genes of one task.
class GeneRanker {
 public:
  GeneRanker(std::span<const std::uint64_t> group_sizes, std::uint64_t n_cells, std::optional<std::uint32_t> reference,
             bool tie_correct)
      : group_sizes_(group_sizes), n_cells_(n_cells), reference_(reference), tie_correct_(tie_correct) {}

  // Sorts a gene's (value, label) entries in place and writes z[g][column] for every group compared;
  // the reference's row is left as it is. No result depends on the entries' order.
  void rank(std::span<Entry> entries, std::vector<std::vector<double>>& z, std::size_t column);

 private:
  std::span<const std::uint64_t> group_sizes_;
  std::uint64_t n_cells_;
  std::optional<std::uint32_t> reference_;
  bool tie_correct_;
  std::vector<Entry> buffer_;
  ReferenceRanking ranking_;
};

}  // namespace tessaloom_core::markers

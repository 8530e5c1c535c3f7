/*
 * Sorts one gene's packed (value key, code) entries and turns them into per-code rank sums and a
 * tie sum, with zero cells never stored. sort_entries uses std::sort on short runs and an LSD
 * radix sort on the 32-bit key otherwise. rank_sorted ranks stored negatives, then slots in the
 * implicit zero block, then ranks stored positives, and finally credits each code's unstored cells
 * with the zero block's average rank. GeneRanker either ranks all cells at once or, with a
 * reference, hands the entries to ReferenceRanking. ReferenceRanking sorts once, splits the
 * entries by label and merges each group with the reference before ranking that pair.
 */
#include "core/markers/rank_sums.hpp"

#include <algorithm>
#include <cmath>

namespace tessaloom_core::markers {

namespace {

// Keys below that of +0.0 belong to negative numbers (NaNs all carry the positive NaN's key).
constexpr std::uint32_t kZeroKey = 0x80000000u;
// Keys above that of +inf belong to NaNs, which never tie with anything.
constexpr std::uint32_t kInfinityKey = 0xFF800000u;

// Below this many entries a comparison sort beats the radix sort's fixed passes.
constexpr std::size_t kRadixThreshold = 384;

// Ranks a sorted run of entries after `offset` cells already ranked; ties share their average rank.
void rank_stored(std::span<const Entry> run, double& offset, std::vector<double>& rank_sums,
                 std::vector<std::uint64_t>& counts, double& tie_sum) {
  std::size_t start = 0;
  while (start < run.size()) {
    const std::uint32_t key = entry_key(run[start]);
    std::size_t end = start + 1;
    // NaN keys lie above kInfinityKey, so each NaN stays a run of one: it gets its own rank and
    // adds 1 - 1 = 0 to the tie sum.
    if (key <= kInfinityKey) {
      while (end < run.size() && entry_key(run[end]) == key) ++end;
    }
    const double t = static_cast<double>(end - start);
    // A run of t ties after offset cells shares the mean of ranks offset+1..offset+t; e.g. offset
    // 5 and t 3 give ranks 6, 7, 8, averaged to 5 + 2 = 7.
    const double rank = offset + (t + 1.0) * 0.5;
    for (std::size_t i = start; i < end; ++i) {
      const std::uint32_t code = entry_code(run[i]);
      rank_sums[code] += rank;
      counts[code] += 1;
    }
    offset = offset + t;
    // A run of 3 adds 27 - 3 = 24; a single entry adds nothing.
    tie_sum = tie_sum + (t * t * t - t);
    start = end;
  }
}

}  // namespace

void sort_entries(std::span<Entry> entries, std::vector<Entry>& buffer) {
  const std::size_t count = entries.size();
  if (count < kRadixThreshold) {
    // Sorting whole 64-bit entries orders by key first, so this agrees with the radix path on
    // value order.
    std::sort(entries.begin(), entries.end());
    return;
  }
  // Least-significant-digit radix sort on the 32-bit key in digits of 11, 11 and 10 bits; a digit
  // all entries share is skipped.
  constexpr int kShifts[3] = {0, 11, 22};
  // All three digit histograms are counted in one pass; the top digit (key >> 22) has only 10 bits
  // and uses 1024 of its 2048 slots.
  std::vector<std::uint32_t> histogram(3 * 2048, 0);
  for (const Entry entry : entries) {
    const std::uint32_t key = entry_key(entry);
    histogram[key & 2047u] += 1;
    histogram[2048 + ((key >> 11) & 2047u)] += 1;
    histogram[4096 + (key >> 22)] += 1;
  }
  buffer.resize(count);
  Entry* source = entries.data();
  Entry* target = buffer.data();
  for (int pass = 0; pass < 3; ++pass) {
    std::uint32_t* counts = histogram.data() + 2048 * pass;
    const int shift = kShifts[pass];
    const std::uint32_t mask = pass == 2 ? 1023u : 2047u;
    // If the first entry's digit holds every entry, this pass would not move anything, so it is
    // skipped and source and target are not swapped.
    if (counts[(entry_key(source[0]) >> shift) & mask] == count) continue;
    std::uint32_t offset = 0;
    // An exclusive prefix sum turns each digit's count into the position where that digit's
    // entries start.
    for (std::uint32_t d = 0; d <= mask; ++d) {
      const std::uint32_t c = counts[d];
      counts[d] = offset;
      offset += c;
    }
    // The scatter is stable, which keeps the order set by the lower digits; LSD radix sorting
    // depends on this.
    for (std::size_t i = 0; i < count; ++i) {
      const Entry entry = source[i];
      target[counts[(entry_key(entry) >> shift) & mask]++] = entry;
    }
    std::swap(source, target);
  }
  // After an odd number of performed passes the sorted data sits in buffer and must be copied
  // back.
  if (source != entries.data()) std::copy(source, source + count, entries.data());
}

RankSums rank_entries(std::span<Entry> entries, std::span<const std::uint64_t> group_sizes, std::uint64_t n) {
  std::vector<Entry> buffer;
  sort_entries(entries, buffer);
  return rank_sorted(entries, group_sizes, n);
}

RankSums rank_sorted(std::span<const Entry> entries, std::span<const std::uint64_t> group_sizes, std::uint64_t n) {
  RankSums result;
  result.rank_sums.assign(group_sizes.size(), 0.0);
  std::vector<std::uint64_t> counts(group_sizes.size(), 0);
  double offset = 0.0;
  const auto positive =
      std::partition_point(entries.begin(), entries.end(), [](Entry e) { return entry_key(e) < kZeroKey; });
  const auto negatives = static_cast<std::size_t>(positive - entries.begin());
  rank_stored(entries.first(negatives), offset, result.rank_sums, counts, result.tie_sum);
  // Cells with no stored entry are the zero tie block; this relies on entries.size() <= n, and the
  // block adds d^3 - d to T.
  const double d = static_cast<double>(n - entries.size());
  result.tie_sum = (d * d * d - d) + result.tie_sum;
  const double zero_start = offset;
  offset = offset + d;
  rank_stored(entries.subspan(negatives), offset, result.rank_sums, counts, result.tie_sum);
  // With 2 negatives and d = 4 zeros, the zeros hold ranks 3..6, so each one gets 2 + 2.5 = 4.5.
  const double zero_rank = (d + 1.0) * 0.5 + zero_start;
  for (std::size_t k = 0; k < group_sizes.size(); ++k) {
    // group_sizes[k] - counts[k] is the number of code k's cells in the zero block; it needs the
    // per-code precondition of no more entries than cells.
    result.rank_sums[k] = result.rank_sums[k] + zero_rank * static_cast<double>(group_sizes[k] - counts[k]);
  }
  return result;
}

double rank_sum_z(double rank_sum, std::uint64_t n_k, std::uint64_t n, double tie_sum, bool tie_correct) {
  const double cells = static_cast<double>(n);
  const double size = static_cast<double>(n_k);
  double factor = 1.0;
  // For n <= 1 the denominator n^3 - n is zero, so the factor stays 1.
  if (tie_correct && n > 1) factor = 1.0 - tie_sum / (cells * cells * cells - cells);
  const double z =
      (rank_sum + (cells + 1.0) * size * -0.5) / std::sqrt((cells + 1.0) * (factor * size * (cells - size)) / 12.0);
  // With n = 4, n_k = 2 and rank sum 5, the numerator 5 - 5 is 0 and z is 0; 0/0 from an empty,
  // full or fully tied group also ends as 0.
  return std::isnan(z) ? 0.0 : z;
}

void GeneRanker::rank(std::span<Entry> entries, std::vector<std::vector<double>>& z, std::size_t column) {
  if (reference_) {
    ranking_.z_scores(entries, group_sizes_, *reference_, tie_correct_,
                      [&](std::size_t g, double score) { z[g][column] = score; });
    return;
  }
  // buffer_ is kept across calls, so the radix sort's second array is reused from gene to gene.
  sort_entries(entries, buffer_);
  const RankSums ranked = rank_sorted(entries, group_sizes_, n_cells_);
  for (std::size_t g = 0; g < group_sizes_.size(); ++g) {
    z[g][column] = rank_sum_z(ranked.rank_sums[g], group_sizes_[g], n_cells_, ranked.tie_sum, tie_correct_);
  }
}

void ReferenceRanking::split_by_label(std::span<Entry> entries, std::size_t n_groups) {
  sort_entries(entries, buffer_);
  starts_.assign(n_groups + 1, 0);
  // Each label's count is stored one slot ahead, so the prefix sum below gives starts; counts {2,
  // 3} become starts [0, 2, 5].
  for (const Entry entry : entries) starts_[entry_code(entry) + 1] += 1;
  for (std::size_t g = 0; g < n_groups; ++g) starts_[g + 1] += starts_[g];
  by_label_.resize(entries.size());
  // A stable counting sort by label. Placing advances each label's start to its end, which is the
  // next label's start, so one shift restores the starts.
  for (const Entry entry : entries) by_label_[starts_[entry_code(entry)]++] = entry;
  // In that example placing leaves [2, 5, 5], and the shift restores [0, 2, 5].
  for (std::size_t g = n_groups; g > 0; --g) starts_[g] = starts_[g - 1];
  starts_[0] = 0;
}

void ReferenceRanking::merge_pair(std::uint32_t g, std::uint32_t r) {
  const Entry* a = by_label_.data() + starts_[g];
  const Entry* a_end = by_label_.data() + starts_[g + 1];
  const Entry* b = by_label_.data() + starts_[r];
  const Entry* b_end = by_label_.data() + starts_[r + 1];
  merged_.clear();
  merged_.reserve(static_cast<std::size_t>((a_end - a) + (b_end - b)));
  while (a != a_end && b != b_end) {
    // Strict < takes group g's entry on equal keys; the order within a tie does not matter because
    // ties share an average rank.
    if (entry_key(*b) < entry_key(*a)) {
      merged_.push_back(with_code(*b++, 1));
    } else {
      merged_.push_back(with_code(*a++, 0));
    }
  }
  while (a != a_end) merged_.push_back(with_code(*a++, 0));
  while (b != b_end) merged_.push_back(with_code(*b++, 1));
}

}  // namespace tessaloom_core::markers

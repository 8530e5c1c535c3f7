#include "core/markers/rank_sums.hpp"

#include <algorithm>
#include <cmath>

namespace tessaloom_core::markers {

namespace {

// Keys below that of +0.0 belong to negative numbers (NaNs all carry the positive NaN's key).
constexpr std::uint32_t kZeroKey = 0x80000000u;
// Keys above that of +inf belong to NaNs, which never tie with anything.
constexpr std::uint32_t kInfinityKey = 0xFF800000u;

// Ranks a sorted run of entries after `offset` cells already ranked; ties share their average rank.
void rank_stored(std::span<const Entry> run, double& offset, std::vector<double>& rank_sums,
                 std::vector<std::uint64_t>& counts, double& tie_sum) {
  std::size_t start = 0;
  while (start < run.size()) {
    const std::uint32_t key = entry_key(run[start]);
    std::size_t end = start + 1;
    if (key <= kInfinityKey) {
      while (end < run.size() && entry_key(run[end]) == key) ++end;
    }
    const double t = static_cast<double>(end - start);
    const double rank = offset + (t + 1.0) * 0.5;
    for (std::size_t i = start; i < end; ++i) {
      const std::uint32_t code = entry_code(run[i]);
      rank_sums[code] += rank;
      counts[code] += 1;
    }
    offset = offset + t;
    tie_sum = tie_sum + (t * t * t - t);
    start = end;
  }
}

}  // namespace

RankSums rank_entries(std::span<Entry> entries, std::span<const std::uint64_t> group_sizes, std::uint64_t n) {
  std::sort(entries.begin(), entries.end());
  RankSums result;
  result.rank_sums.assign(group_sizes.size(), 0.0);
  std::vector<std::uint64_t> counts(group_sizes.size(), 0);
  double offset = 0.0;
  const auto positive = std::partition_point(entries.begin(), entries.end(),
                                             [](Entry e) { return entry_key(e) < kZeroKey; });
  const auto negatives = static_cast<std::size_t>(positive - entries.begin());
  rank_stored(entries.first(negatives), offset, result.rank_sums, counts, result.tie_sum);
  const double d = static_cast<double>(n - entries.size());
  result.tie_sum = (d * d * d - d) + result.tie_sum;
  const double zero_start = offset;
  offset = offset + d;
  rank_stored(entries.subspan(negatives), offset, result.rank_sums, counts, result.tie_sum);
  const double zero_rank = (d + 1.0) * 0.5 + zero_start;
  for (std::size_t k = 0; k < group_sizes.size(); ++k) {
    result.rank_sums[k] = result.rank_sums[k] + zero_rank * static_cast<double>(group_sizes[k] - counts[k]);
  }
  return result;
}

double rank_sum_z(double rank_sum, std::uint64_t n_k, std::uint64_t n, double tie_sum, bool tie_correct) {
  const double cells = static_cast<double>(n);
  const double size = static_cast<double>(n_k);
  double factor = 1.0;
  if (tie_correct && n > 1) factor = 1.0 - tie_sum / (cells * cells * cells - cells);
  const double z = (rank_sum + (cells + 1.0) * size * -0.5) /
                   std::sqrt((cells + 1.0) * (factor * size * (cells - size)) / 12.0);
  return std::isnan(z) ? 0.0 : z;
}

}  // namespace tessaloom_core::markers

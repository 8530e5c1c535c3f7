/*
 * Normalises the caller's CSR block in place. row_totals checks indptr and its first offset, then
 * sums the rows on the pool. A task that finds offsets out of order records a contract fault, and
 * faults become an error only after every task has ended. normalize_total_inplace then takes the
 * given target or the parallel median of the totals, checks it, and uses for_each_row_mut to scale
 * each row by target / total. Only values is written; indptr is only read.
 */
#include "core/preprocess/normalize_inplace.hpp"

#include "core/base/parallel.hpp"
#include "core/base/total_order.hpp"
#include "core/preprocess/normalize.hpp"
#include "core/preprocess/row_sums.hpp"

namespace tessaloom_core::preprocess::block {

template <BlockIndex P>
Result<std::vector<float>> row_totals(std::span<const P> indptr, std::span<const float> values) {
  const std::uint64_t n_stored = values.size();
  TL_TRY_ASSIGN(const std::uint64_t n_rows, check_indptr(indptr, n_stored));
  TL_TRY(check_first_offset(indptr));
  std::vector<float> totals(n_rows);
  ContractFaults faults;
  parallel::for_ranges(n_rows, kMinRows, [&](std::size_t begin, std::size_t end) {
    // A false result means this task met offsets out of order. The fault is recorded rather than
    // returned, so the other tasks still finish.
    const bool in_order = reduce_block_rows(indptr, values, begin, end, -0.0f,
                                            [&](std::size_t r, const RowStatistics& row) { totals[r] = row.total; });
    if (!in_order) faults.offsets();
  });
  // Any recorded fault is turned into the contract's error text here, before any totals are handed
  // out.
  TL_TRY(faults.status(indptr, n_stored, 0));
  return totals;
}

template <BlockIndex P>
void for_each_row_mut(std::span<const P> indptr, std::span<float> values,
                      FunctionRef<void(std::size_t, std::span<float>)> op) {
  const std::size_t n_rows = indptr.empty() ? 0 : indptr.size() - 1;
  parallel::for_ranges(n_rows, kMinRows, [&](std::size_t begin, std::size_t end) {
    for (std::size_t r = begin; r < end; ++r) {
      // A row for which row_entries gives no range is skipped, so op only ever receives subspans
      // inside values.
      if (const auto entries = row_entries(indptr, r, values.size())) {
        op(r, values.subspan(entries->begin, entries->size()));
      }
    }
  });
}

std::optional<float> median_of(std::span<const float> values) {
  if (values.empty()) return std::nullopt;
  // Equal floats of the total order are bit-identical, so an unstable sort gives the serial median.
  std::vector<float> sorted(values.begin(), values.end());
  parallel::sort(sorted.begin(), sorted.end(), TotalOrderLess{});
  return normalize::middle_of_sorted(sorted);
}

template <BlockIndex P>
Result<std::optional<float>> normalize_total_inplace(std::span<const P> indptr, std::span<float> values,
                                                     std::optional<float> target_sum) {
  TL_TRY_ASSIGN(const std::vector<float> totals, row_totals(indptr, std::span<const float>(values)));
  const std::optional<float> target = target_sum ? target_sum : median_of(totals);
  // No target was given and the block has no rows. An empty optional comes back and values is left
  // untouched.
  if (!target) return std::optional<float>{};
  TL_TRY(normalize::check_target(*target));

  for_each_row_mut(indptr, values, [&](std::size_t r, std::span<float> row) {
    const float total = totals[r];
    // Totals at or below zero and NaN totals are skipped alike, so those rows keep their values.
    if (!(total > 0.0f)) return;
    const float factor = *target / total;
    for (float& value : row) value = value * factor;
  });
  // Returns the target that was applied, including a median computed here.
  return target;
}

// Explicit instantiations of the three templates for each index type that TL_FOR_EACH_INDEX passes
// in.
#define TL_INSTANTIATE(P)                                                                                \
  template Result<std::vector<float>> row_totals<P>(std::span<const P>, std::span<const float>);         \
  template void for_each_row_mut<P>(std::span<const P>, std::span<float>,                                \
                                    FunctionRef<void(std::size_t, std::span<float>)>);                   \
  template Result<std::optional<float>> normalize_total_inplace<P>(std::span<const P>, std::span<float>, \
                                                                   std::optional<float>);
TL_FOR_EACH_INDEX(TL_INSTANTIATE)
#undef TL_INSTANTIATE

}  // namespace tessaloom_core::preprocess::block

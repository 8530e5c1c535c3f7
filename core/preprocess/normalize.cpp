/*
 * Produces new CsrMatrix values for log1p and for total-count normalisation. Each routine copies
 * the stored values, rewrites the copy, and hands it back through with_values on the caller's
 * matrix, which is copied or moved depending on the overload. Normalisation reads the row totals
 * from filter::row_reductions, picks the target, checks it, and then scales the rows in parallel,
 * one factor per row.
 */
#include "core/preprocess/normalize.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include "core/base/format.hpp"
#include "core/base/memory.hpp"
#include "core/base/parallel.hpp"
#include "core/base/total_order.hpp"
#include "core/preprocess/block_input.hpp"
#include "core/preprocess/filter.hpp"
#include "core/preprocess/log1p_inplace.hpp"

namespace tessaloom_core::preprocess::normalize {

namespace {

// Matrix is const CsrMatrix& or CsrMatrix&&: the result copies or takes the structure accordingly.
template <class Matrix>
Result<sparse::CsrMatrix> log1p_of(Matrix&& matrix) {
  std::vector<float> values = memory::copy_to_vector(matrix.values());
  // The same function as the block form, so both give bit-identical values.
  log1p_inplace(values);
  return std::forward<Matrix>(matrix).with_values(std::move(values));
}

}  // namespace

Result<sparse::CsrMatrix> log1p(const sparse::CsrMatrix& matrix) { return log1p_of(matrix); }
Result<sparse::CsrMatrix> log1p(sparse::CsrMatrix&& matrix) { return log1p_of(std::move(matrix)); }

Status check_target(float target) {
  // This refuses zero, negatives, both infinities and NaN, since NaN fails target > 0. For
  // example, 1e4 passes, while -0.0f and 0.0f fail.
  if (target > 0.0f && !std::isinf(target)) return {};
  return Error::invalid_parameter("target_sum", "a positive count", format::value_text(target));
}

float middle_of_sorted(std::span<const float> sorted) {
  const std::size_t n = sorted.size();
  // For example, {1, 2, 4, 8} gives (2 + 4) * 0.5 = 3, and {1, 2, 4} gives 2.
  if (n % 2 == 1) return sorted[n / 2];
  return (sorted[n / 2 - 1] + sorted[n / 2]) * 0.5f;
}

std::optional<float> median(std::span<const float> values) {
  if (values.empty()) return std::nullopt;
  std::vector<float> sorted(values.begin(), values.end());
  std::stable_sort(sorted.begin(), sorted.end(), TotalOrderLess{});
  return middle_of_sorted(sorted);
}

namespace {

template <class Matrix>
Result<sparse::CsrMatrix> normalize_total_of(Matrix&& matrix, std::optional<float> target_sum) {
  auto copy = [&](std::vector<float> values) { return std::forward<Matrix>(matrix).with_values(std::move(values)); };
  std::vector<float> values = memory::copy_to_vector(matrix.values());
  const filter::Reductions rows = filter::row_reductions(matrix);
  float target;
  if (target_sum) {
    target = *target_sum;
  } else if (matrix.n_rows() == 0) {
    return copy(std::move(values));
  } else {
    // There is at least one row here, so the median exists. For example, totals 0, 10 and 30 give
    // a target of 10; the empty row counts toward the median.
    target = *median(rows.totals);
  }
  TL_TRY(check_target(target));

  const auto indptr = matrix.indptr();
  // Each row depends on its own total alone, so rows are rewritten in parallel.
  parallel::for_ranges(matrix.n_rows(), block::kMinRows, [&](std::size_t first, std::size_t last) {
    for (std::size_t r = first; r < last; ++r) {
      const float total = rows.totals[r];
      // For example, a total of 0 or -3 leaves the row as it is.
      if (total <= 0.0f) continue;  // a NaN total passes: its row becomes NaN
      // For example, a target of 10 and a total of 40 give a factor of 0.25, so every stored value
      // in that row is quartered.
      const float factor = target / total;
      for (std::uint32_t k = indptr[r]; k < indptr[r + 1]; ++k) values[k] = values[k] * factor;
    }
  });
  return copy(std::move(values));
}

}  // namespace

Result<sparse::CsrMatrix> normalize_total(const sparse::CsrMatrix& matrix, std::optional<float> target_sum) {
  return normalize_total_of(matrix, target_sum);
}

Result<sparse::CsrMatrix> normalize_total(sparse::CsrMatrix&& matrix, std::optional<float> target_sum) {
  return normalize_total_of(std::move(matrix), target_sum);
}

}  // namespace tessaloom_core::preprocess::normalize

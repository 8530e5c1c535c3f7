// Whole-matrix transforms of the stored values of a CsrMatrix: log1p and total-count normalisation.
//
// Normalisation scales each row so that it sums to a target: the caller's, or the median of all row
// totals (empty rows included). A row's factor is one 32-bit division target / total, and each
// stored value becomes value * factor in 32-bit arithmetic.
#pragma once

#include <optional>
#include <span>

#include "core/base/error.hpp"
#include "core/sparse/csr_matrix.hpp"

namespace tessaloom_core::preprocess::normalize {

// log(1 + v) of every stored value in single precision (log1pf); structure and explicit zeros kept.
Result<sparse::CsrMatrix> log1p(const sparse::CsrMatrix& matrix);
// The same on a matrix the caller gives up: the result keeps its structure without a copy.
Result<sparse::CsrMatrix> log1p(sparse::CsrMatrix&& matrix);

// A target must be finite and above zero (subnormals included): else InvalidParameter
// ("target_sum", "a positive count", the target as text).
Status check_target(float target);

// The middle of values sorted ascending in the total order: the middle value for an odd count, the
// 32-bit (a + b) * 0.5 of the two middle values for an even one. Requires at least one value.
float middle_of_sorted(std::span<const float> sorted);

// Median of the values in the total order of floats (serial, stable sort); none for no values.
std::optional<float> median(std::span<const float> values);

// Each row scaled to the target (given, or the median of the row totals from
// filter::row_reductions). Rows whose total is <= 0 stay as they are; a NaN total makes its row NaN.
// With no rows and no target the matrix comes back unchanged.
Result<sparse::CsrMatrix> normalize_total(const sparse::CsrMatrix& matrix, std::optional<float> target_sum);
// The same on a matrix the caller gives up: the result keeps its structure without a copy.
Result<sparse::CsrMatrix> normalize_total(sparse::CsrMatrix&& matrix, std::optional<float> target_sum);

}  // namespace tessaloom_core::preprocess::normalize

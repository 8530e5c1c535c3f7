// Scaling of a cell-by-gene matrix: per gene, subtract the mean (optionally), divide by the
// deviation, optionally clip; the result is a dense float32 array.
//
// Gene moments, per column j over n_rows cells (implicit zeros included):
//   S_j = sum of the stored values in 64 bits, c_j = stored entries,
//   mean_j = float(S_j / n_rows), Q_j = sum of (v - mean_j)^2 over the stored entries in 64 bits,
//   var_j = (Q_j + (mean_j * (n_rows - c_j)) * mean_j) / (n_rows - 1),
//   dev_j = float(sqrt(var_j)) when that is above 0, else 1 (a NaN variance included).
// The implicit zeros' share of Q is the (n_rows - c_j) * mean^2 term; n_rows - c_j is taken as 0
// when a column stores more entries than there are rows (duplicate columns within rows), instead
// of wrapping around as an unsigned difference.
//
// `scale` is the whole-matrix form: it sums the moments in one serial walk over the stored entries,
// expands the matrix to dense rows and applies the element-wise steps (subtract, divide, clip) to
// them on the host, the only tensor device this build has. The block forms (scale_dense.hpp) use
// the same moment rule with row-block partial sums.
#pragma once

#include <cmath>
#include <cstdint>
#include <optional>
#include <vector>

#include "core/base/array.hpp"
#include "core/base/error.hpp"
#include "core/sparse/csr_matrix.hpp"

namespace tessaloom_core::preprocess::scale {

struct ScaleParams {
  bool zero_center = true;         // subtract each gene's mean before dividing
  std::optional<float> max_value;  // clip bound, not NaN; none means no clipping
};

// Per-gene means and deviations (the divisors), n_cols each.
struct GeneMoments {
  std::vector<float> means;
  std::vector<float> deviations;
};

// Per-column 64-bit sums and stored-entry counts of one pass (or one row block of a pass). A
// column's sum and count sit side by side, so adding an entry touches one cache line.
struct ColumnSums {
  struct Column {
    double sum = 0.0;
    std::uint64_t count = 0;
  };
  std::vector<Column> columns;

  explicit ColumnSums(std::size_t n_cols) : columns(n_cols) {}
  std::size_t size() const { return columns.size(); }
  void add(std::size_t column, double contribution) {
    columns[column].sum = contribution + columns[column].sum;
    ++columns[column].count;
  }
};

// A stored value's contribution to Q: (v - mean)^2 with both widened to 64 bits first.
inline double squared_deviation(float value, float mean) {
  const double difference = static_cast<double>(value) - static_cast<double>(mean);
  return difference * difference;
}

// mean_j from the first pass's sums.
std::vector<float> means_of(const ColumnSums& first, std::uint64_t n_rows);

// dev_j from the first pass's counts and the second pass's sums of squared deviations.
std::vector<float> deviations_of(const ColumnSums& first, const ColumnSums& second, const std::vector<float>& means,
                                 std::uint64_t n_rows);

// Scaling needs a deviation over at least two cells: Shape "at least 2 cells" / "{n} cells".
Status check_enough_cells(std::uint64_t n_rows);

// A NaN clip bound has no meaning (the clamp and the minimum would each give it one of their own):
// InvalidParameter "max_value" "a number or None". Every scaling entry point checks it first.
Status check_max_value(const ScaleParams& params);

// The scaled dense matrix (n_rows x n_cols).
Result<Array2<float>> scale(const sparse::CsrMatrix& matrix, const ScaleParams& params);

}  // namespace tessaloom_core::preprocess::scale

#include "core/preprocess/scale.hpp"

#include <limits>
#include <string>

#include "core/base/format.hpp"
#include "core/base/parallel.hpp"

namespace tessaloom_core::preprocess::scale {

namespace {

// Element-wise maximum and minimum of the host tensor layer: a NaN in either operand gives NaN (as
// numpy's maximum and minimum do); on a tie the element is kept.
float maximum(float element, float bound) {
  if (std::isnan(element) || std::isnan(bound)) return std::numeric_limits<float>::quiet_NaN();
  return element < bound ? bound : element;
}
float minimum(float element, float bound) {
  if (std::isnan(element) || std::isnan(bound)) return std::numeric_limits<float>::quiet_NaN();
  return bound < element ? bound : element;
}

GeneMoments serial_moments(const sparse::CsrMatrix& matrix) {
  const std::size_t width = checked::alloc_size(matrix.n_cols(), 1);
  const auto indices = matrix.indices();
  const auto values = matrix.values();
  ColumnSums first(width);
  for (std::size_t k = 0; k < values.size(); ++k) first.add(indices[k], static_cast<double>(values[k]));
  std::vector<float> means = means_of(first, matrix.n_rows());
  ColumnSums second(width);
  for (std::size_t k = 0; k < values.size(); ++k) {
    second.add(indices[k], squared_deviation(values[k], means[indices[k]]));
  }
  std::vector<float> deviations = deviations_of(first, second, means, matrix.n_rows());
  return {std::move(means), std::move(deviations)};
}

}  // namespace

std::vector<float> means_of(const ColumnSums& first, std::uint64_t n_rows) {
  std::vector<float> means(first.size());
  for (std::size_t j = 0; j < means.size(); ++j) {
    means[j] = static_cast<float>(first.columns[j].sum / static_cast<double>(n_rows));
  }
  return means;
}

std::vector<float> deviations_of(const ColumnSums& first, const ColumnSums& second, const std::vector<float>& means,
                                 std::uint64_t n_rows) {
  // 2^-150 lies midway between 0 and the smallest subnormal float: a deviation above it rounds to a
  // positive float, one at or below it (or NaN) would round to 0 and is replaced by 1.
  constexpr double kRoundsToZero = 0x1p-150;
  std::vector<float> deviations(means.size());
  for (std::size_t j = 0; j < means.size(); ++j) {
    const double mean = means[j];
    const std::uint64_t count = first.columns[j].count;
    const std::uint64_t implicit_zeros = count <= n_rows ? n_rows - count : 0;
    const double zeros_share = (mean * static_cast<double>(implicit_zeros)) * mean;
    const double variance = (second.columns[j].sum + zeros_share) / (static_cast<double>(n_rows) - 1.0);
    const double deviation = std::sqrt(variance);
    deviations[j] = deviation > kRoundsToZero ? static_cast<float>(deviation) : 1.0f;
  }
  return deviations;
}

Status check_enough_cells(std::uint64_t n_rows) {
  if (n_rows >= 2) return {};
  return Error::shape("at least 2 cells", std::to_string(n_rows) + " cells");
}

Status check_max_value(const ScaleParams& params) {
  if (!params.max_value || !std::isnan(*params.max_value)) return {};
  return Error::invalid_parameter("max_value", "a number or None", format::value_text(*params.max_value));
}

Result<Array2<float>> scale(const sparse::CsrMatrix& matrix, const ScaleParams& params) {
  TL_TRY(check_max_value(params));
  const std::size_t n_rows = matrix.n_rows();
  TL_TRY(check_enough_cells(n_rows));
  const GeneMoments moments = serial_moments(matrix);

  const std::size_t n_cols = static_cast<std::size_t>(matrix.n_cols());
  Array2<float> dense(matrix.densify_rows(0, n_rows), n_rows, n_cols);
  // Y = X - M (or X), Z = Y / D, each broadcast over the rows; then the clip: maximum with -m,
  // then minimum with m, with no check that -m <= m; without centring, minimum with m only.
  parallel::for_ranges(n_rows, 64, [&](std::size_t begin, std::size_t end) {
    for (std::size_t r = begin; r < end; ++r) {
      auto row = dense.row(r);
      for (std::size_t j = 0; j < n_cols; ++j) {
        const float centred = params.zero_center ? row[j] - moments.means[j] : row[j];
        float z = centred / moments.deviations[j];
        if (params.max_value) {
          const float m = *params.max_value;
          if (params.zero_center) z = maximum(z, -m);
          z = minimum(z, m);
        }
        row[j] = z;
      }
    }
  });
  return dense;
}

}  // namespace tessaloom_core::preprocess::scale

#include "core/batch/design.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include "core/base/checked.hpp"
#include "core/base/format.hpp"
#include "core/base/non_finite.hpp"
#include "core/base/parallel.hpp"

namespace tessaloom_core::batch {

namespace {

constexpr const char* kFiniteFit = "of a scale whose least-squares fit is finite in 32-bit floats";

// The strict pivot test: a pivot at or below this fraction of its diagonal entry (or not finite)
// means the column lies, up to rounding, in the span of the columns before it.
constexpr double kPivotFraction = 1e-9;

// G = X^T X in 64 bits: products of the 32-bit entries accumulated cell by cell in order, the lower
// triangle formed and mirrored.
std::vector<double> normal_matrix(ArrayView2<float> x) {
  const std::size_t p = x.cols();
  std::vector<double> g(checked::alloc_size(p, p), 0.0);
  for (std::size_t cell = 0; cell < x.rows(); ++cell) {
    const std::span<const float> row = x.row(cell);
    for (std::size_t m = 0; m < p; ++m) {
      const double xm = row[m];
      for (std::size_t k = 0; k <= m; ++k) g[m * p + k] += xm * static_cast<double>(row[k]);
    }
  }
  for (std::size_t m = 0; m < p; ++m) {
    for (std::size_t k = m + 1; k < p; ++k) g[m * p + k] = g[k * p + m];
  }
  return g;
}

}  // namespace

Result<Design> Design::create(ArrayView2<float> x, const tensor::Device& device) {
  const std::size_t n = x.rows();
  const std::size_t p = x.cols();
  if (p == 0) return Error::invalid_parameter("covariates", "at least one column", "0");
  if (n < p) {
    return Error::shape("at least " + std::to_string(p) + " cells for a " + std::to_string(p) + "-column design",
                        std::to_string(n) + " cells");
  }

  const std::vector<double> g = normal_matrix(x);
  // Cholesky factor, column by column; a failed pivot names its column.
  std::vector<double> l(p * p, 0.0);
  for (std::size_t m = 0; m < p; ++m) {
    double v = g[m * p + m];
    for (std::size_t k = 0; k < m; ++k) v -= l[m * p + k] * l[m * p + k];
    if (!(std::isfinite(v) && v > kPivotFraction * g[m * p + m])) {
      return Error::invalid_parameter("covariates", "a design of full column rank",
                                      "column " + std::to_string(m) +
                                          " is a linear combination of the columns before it");
    }
    const double pivot = std::sqrt(v);
    l[m * p + m] = pivot;
    for (std::size_t r = m + 1; r < p; ++r) {
      double s = g[r * p + m];
      for (std::size_t k = 0; k < m; ++k) s -= l[r * p + k] * l[m * p + k];
      l[r * p + m] = s / pivot;
    }
  }

  // (X^T X)^-1 column by column: L z = e_m forward, L^T u = z backward.
  std::vector<double> inverse(p * p, 0.0);
  std::vector<double> z(p);
  for (std::size_t m = 0; m < p; ++m) {
    for (std::size_t r = 0; r < p; ++r) {
      double s = r == m ? 1.0 : 0.0;
      for (std::size_t k = 0; k < r; ++k) s -= l[r * p + k] * z[k];
      z[r] = s / l[r * p + r];
    }
    for (std::size_t r = p; r-- > 0;) {
      double s = z[r];
      for (std::size_t k = r + 1; k < p; ++k) s -= l[k * p + r] * inverse[k * p + m];
      inverse[r * p + m] = s / l[r * p + r];
    }
  }

  // solve = (X^T X)^-1 X^T, each entry summed in 64 bits and rounded once; cells in parallel.
  std::vector<float> solve(checked::alloc_size(p, n));
  parallel::for_ranges(n, 4096, [&](std::size_t begin, std::size_t end) {
    for (std::size_t c = begin; c < end; ++c) {
      const std::span<const float> row = x.row(c);
      for (std::size_t i = 0; i < p; ++i) {
        double s = 0.0;
        for (std::size_t k = 0; k < p; ++k) s += inverse[i * p + k] * static_cast<double>(row[k]);
        solve[i * n + c] = static_cast<float>(s);
      }
    }
  });

  // A design of extreme scale (entries near the float range's ends) can pass the rank test in 64
  // bits and still give a solve that overflows 32 bits; it would turn every fit into NaN.
  for (std::size_t i = 0; i < p; ++i) {
    const std::span<const float> row(solve.data() + i * n, n);
    if (!std::all_of(row.begin(), row.end(), [](float v) { return std::isfinite(v); })) {
      return Error::invalid_parameter("covariates", kFiniteFit,
                                      "a non-finite solve for design column " + std::to_string(i));
    }
  }

  TL_TRY_ASSIGN(tensor::Tensor x_tensor, to_tensor(x, device));
  TL_TRY_ASSIGN(tensor::Tensor solve_tensor, tensor::Tensor::from_vec(std::move(solve), {p, n}, device));
  return Design(std::move(x_tensor), std::move(solve_tensor), p);
}

DataValues data_values_of(std::span<const float> stored) {
  return first_non_finite(stored) ? DataValues::NotAllFinite : DataValues::Finite;
}

Status Design::check_finite_coefficients(const tensor::Tensor& coefficients, std::size_t first_gene,
                                         DataValues data) const {
  if (data != DataValues::Finite) return {};
  TL_TRY_ASSIGN(const HostValues host, HostValues::of(coefficients));
  const std::span<const float> values = host.values();
  const std::size_t width = coefficients.dim(1);
  for (std::size_t k = 0; k < values.size(); ++k) {
    if (!std::isfinite(values[k])) {
      return Error::invalid_parameter("covariates", kFiniteFit,
                                      "a non-finite coefficient of design column " + std::to_string(k / width) +
                                          " for gene " + std::to_string(first_gene + k % width));
    }
  }
  return {};
}

Status check_finite_covariates(ArrayView2<float> covariates) {
  for (std::size_t row = 0; row < covariates.rows(); ++row) {
    const std::span<const float> values = covariates.row(row);
    for (std::size_t column = 0; column < values.size(); ++column) {
      if (!std::isfinite(values[column])) {
        return Error::invalid_parameter("covariates", "finite",
                                        format::value_text(values[column]) + " at row " + std::to_string(row) +
                                            ", column " + std::to_string(column));
      }
    }
  }
  return {};
}

Result<tensor::Tensor> Design::fitted(const tensor::Tensor& coefficients) const { return x_.matmul(coefficients); }

Result<tensor::Tensor> to_tensor(ArrayView2<float> array, const tensor::Device& device) {
  return tensor::Tensor::from_slice(array.flat(), {array.rows(), array.cols()}, device);
}

Result<std::vector<float>> to_vec(const tensor::Tensor& tensor) {
  TL_TRY_ASSIGN(const tensor::Tensor dense, tensor.contiguous());
  return dense.to_vec();
}

Result<Array2<float>> to_array2(const tensor::Tensor& tensor) {
  TL_TRY_ASSIGN(const auto dims, tensor.dims2());
  TL_TRY_ASSIGN(std::vector<float> values, to_vec(tensor));
  return Array2<float>(std::move(values), dims.first, dims.second);
}

Result<HostValues> HostValues::of(const tensor::Tensor& tensor) {
  HostValues out(tensor);
  if (tensor.device().is_cpu() && tensor.is_contiguous()) {
    TL_TRY_ASSIGN(out.values_, out.keep_.host_values());
  } else {
    TL_TRY_ASSIGN(out.copy_, to_vec(tensor));
    out.values_ = out.copy_;
  }
  return out;
}

}  // namespace tessaloom_core::batch

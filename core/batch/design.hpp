// The ordinary least-squares model shared by the expression-matrix corrections: every gene is fitted
// as Y = X B + E with one small cells x p design X for all genes.
//
// The p x p normal matrix X^T X is formed, tested for full column rank by its Cholesky factor and
// inverted on the host in 64 bits; the solve matrix (X^T X)^-1 X^T is then rounded to 32 bits once,
// so that every block of genes costs two 32-bit tensor products on the caller's device:
// B = solve . Y and the residuals Y - X . B.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "core/base/array.hpp"
#include "core/base/error.hpp"
#include "core/tensor/tensor.hpp"

namespace tessaloom_core::batch {

// Whether every stored value of the data is finite: only then is a non-finite fit an overflow to
// refuse (a NaN in the data is the caller's and reaches its own gene's result).
enum class DataValues { Finite, NotAllFinite };
DataValues data_values_of(std::span<const float> stored);

class Design {
 public:
  // Checks, in order: at least one column; at least as many cells as columns; full column rank (a
  // Cholesky pivot must be finite and above 1e-9 times its diagonal entry of X^T X); a solve matrix
  // finite in 32 bits (else named by its row, the design column).
  static Result<Design> create(ArrayView2<float> x, const tensor::Device& device);

  const tensor::Tensor& x() const { return x_; }          // n_cells x p
  const tensor::Tensor& solve() const { return solve_; }  // p x n_cells: (X^T X)^-1 X^T
  std::size_t columns() const { return columns_; }

  // x . coefficients (cells x g), with coefficients p x g (solve . y for least squares). The
  // residuals y - fitted are taken on the host as they are used, without a tensor of their own.
  Result<tensor::Tensor> fitted(const tensor::Tensor& coefficients) const;

  // For finite data, every coefficient finite (nothing is checked otherwise). A design of tiny scale
  // has a finite solve whose products with the data still overflow 32 bits, which would turn the fit
  // of a gene into NaN; `first_gene` is the gene of the block's first column, for the message.
  Status check_finite_coefficients(const tensor::Tensor& coefficients, std::size_t first_gene, DataValues data) const;

 private:
  Design(tensor::Tensor x, tensor::Tensor solve, std::size_t columns)
      : x_(std::move(x)), solve_(std::move(solve)), columns_(columns) {}

  tensor::Tensor x_;
  tensor::Tensor solve_;
  std::size_t columns_;
};

// Every covariate finite: a NaN or infinity would fail the rank test, and so be reported as a column
// dependence it is not. The first one in row-major order is named by its 0-based row and column.
Status check_finite_covariates(ArrayView2<float> covariates);

// A host array copied into a tensor of the same shape on the device.
Result<tensor::Tensor> to_tensor(ArrayView2<float> array, const tensor::Device& device);
// Every element of a tensor, row-major, on the host.
Result<std::vector<float>> to_vec(const tensor::Tensor& tensor);
// A 2-D tensor as an owned row-major host array; another rank is the tensor layer's rank error.
Result<Array2<float>> to_array2(const tensor::Tensor& tensor);

// The row-major values of a tensor on the host: read in place when the tensor is a contiguous host
// tensor, else copied. Blocks are tens of megabytes, and each fresh copy costs its page faults.
class HostValues {
 public:
  static Result<HostValues> of(const tensor::Tensor& tensor);
  std::span<const float> values() const { return values_; }

 private:
  tensor::Tensor keep_;       // holds the storage read in place
  std::vector<float> copy_;   // or the copy
  std::span<const float> values_;
  explicit HostValues(tensor::Tensor keep) : keep_(std::move(keep)) {}
};

}  // namespace tessaloom_core::batch

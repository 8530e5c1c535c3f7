// The dense linear algebra PCA is built from: tall blocks are 32-bit tensors on the resolved device,
// every small square problem is solved on the host in 64 bits.
//
// - jacobi_eigen: symmetric eigen-decomposition by cyclic Jacobi rotations (at most 60 sweeps);
// - whiten / orthonormalize: columns of a tall block made orthonormal through the eigen-decomposition
//   of its Gram matrix, Y W with W = V diag(1 / sqrt(lambda)) (small eigenvalues floored);
// - gaussian_matrix: the seeded standard-normal test matrix (Box-Muller on the ChaCha generator);
// - descending_order, fix_component_signs, column_variances: post-processing of the decomposition;
// - to_f64_rows, to_array2: a 2-D tensor brought back to the host.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "core/base/array.hpp"
#include "core/base/error.hpp"
#include "core/tensor/tensor.hpp"

namespace tessaloom_core::pca {

// Eigenvalues in diagonal order (as the iteration leaves them, not sorted) and the eigenvectors,
// n x n row-major, column j the unit eigenvector of eigenvalue j.
struct EigenDecomposition {
  std::vector<double> values;
  std::vector<double> vectors;
};

// The at most 60 sweeps of cyclic Jacobi over `a` (n x n, row-major, symmetric by the caller's
// guarantee), which it uses as its working matrix. NotConverged ("Jacobi eigenvalue iteration", 60)
// when the off-diagonal mass is still above the tolerance after the last sweep.
Result<EigenDecomposition> jacobi_eigen(std::vector<double> a, std::size_t n);

// y (rows x l) times W, which makes its columns orthonormal when y has full column rank.
Result<tensor::Tensor> whiten(const tensor::Tensor& y);
// whiten(whiten(y)): the second pass removes what rounding left of the first.
Result<tensor::Tensor> orthonormalize(const tensor::Tensor& y);

// rows x cols standard-normal values from the seeded generator, in row-major order, on `device`.
// The numbers are made on the host, so a seed gives the same matrix on every device.
Result<tensor::Tensor> gaussian_matrix(std::size_t rows, std::size_t cols, std::uint64_t seed,
                                       const tensor::Device& device);

// Indices sorted by descending value; equal values keep ascending index order.
std::vector<std::size_t> descending_order(std::span<const double> values);

// Makes the first entry of largest magnitude of every component row non-negative, negating the
// matching score column with it. `scores` needs at least as many columns as `components` has rows.
void fix_component_signs(Array2<float>& scores, Array2<float>& components);

// Population variance (divisor rows) of each column, in 64 bits, rounded to 32.
std::vector<float> column_variances(ArrayView2<float> scores);

// The values of a 2-D tensor, row-major, widened to 64 bits.
Result<std::vector<double>> to_f64_rows(const tensor::Tensor& t);
// A 2-D tensor as an owned row-major host array.
Result<Array2<float>> to_array2(const tensor::Tensor& t);

}  // namespace tessaloom_core::pca

// Leading eigenpairs of a symmetric sparse operator by block subspace iteration, and the dense
// helpers of the iteration (the diffusion map's own: its whitening drops tiny directions instead of
// flooring them as PCA does).
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "core/base/array.hpp"
#include "core/base/error.hpp"

namespace tessaloom_core::diffusion {

class SparseOperator;

// n x n_comps eigenvectors (column j belongs to eigenvalue j) and the eigenvalues, descending.
struct DiffusionMap {
  Array2<float> embedding;
  std::vector<float> eigenvalues;
};

// The n_comps eigenpairs of largest magnitude, reported by descending eigenvalue, from the fixed
// start block. 1 <= n_comps <= n. NotConverged ("diffusion map subspace iteration", 1000) when the
// selected Ritz values still move by 1e-6 or more after 1000 products; a failed Jacobi solve passes on.
Result<DiffusionMap> leading_eigen(const SparseOperator& op, std::size_t n_comps);

// The n x b start block: ChaCha12 words under a fixed key, row by row, each w as 2 (w >> 8) 2^-24 - 1.
Array2<float> start_block(std::size_t n, std::size_t b);

// (H + H^T) / 2 of a c x c 32-bit matrix, in 64 bits.
std::vector<double> symmetrised(std::span<const float> h, std::size_t c);

// Y W with W = V diag(s) from the eigen-decomposition of the Gram matrix Y^T Y: s_j = 1 / sqrt(l_j)
// when l_j exceeds 1e-7 of the largest eigenvalue (and 0), else 0, which leaves a zero column.
Result<Array2<float>> whiten(const Array2<float>& y);
// whiten applied twice.
Result<Array2<float>> orthonormalize(const Array2<float>& y);

// The c x k matrix (32-bit) whose column j is column order[j] of the c x c eigenvector matrix.
std::vector<float> ritz_basis(std::span<const double> vectors, std::size_t c, std::span<const std::size_t> order,
                              std::size_t k);

// Indices of the k eigenvalues of largest magnitude (ties by lower index), then ordered by
// descending value (ties keep their order).
std::vector<std::size_t> leading_by_magnitude(std::span<const double> values, std::size_t k);

// Negates every column whose first entry of largest magnitude is negative.
void fix_component_signs(Array2<float>& columns);

}  // namespace tessaloom_core::diffusion

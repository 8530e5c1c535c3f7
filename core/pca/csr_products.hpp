// Products of a CSR matrix with a dense block, straight from the stored entries on the host's pool:
// at the densities of count data they cost a fraction of expanding row blocks to dense tensors.
//
// Both require a matrix without a column stored twice in one row (each stored value is one entry of
// the matrix) and a host block; they accumulate in 32 bits in an order fixed by the matrix and the
// block's shape alone, so the bits do not depend on the pool's size.
#pragma once

#include <optional>

#include "core/base/error.hpp"
#include "core/sparse/csr_matrix.hpp"
#include "core/tensor/tensor.hpp"

namespace tessaloom_core::pca {

// A (cells x genes) times x (genes x w): cells x w.
Result<tensor::Tensor> csr_times(const sparse::CsrMatrix& a, const tensor::Tensor& x);

// A transposed times y (cells x w): genes x w.
Result<tensor::Tensor> csr_transpose_times(const sparse::CsrMatrix& a, const tensor::Tensor& y);

// The matrix with every entry dropped that a later entry of its row overwrites (the later value wins,
// as when the matrix is made dense), or nothing when no row stores a column twice.
std::optional<sparse::CsrMatrix> without_overwritten_entries(const sparse::CsrMatrix& a);

}  // namespace tessaloom_core::pca

// Principal components of a cells x genes matrix by a randomized singular value decomposition.
//
// With X the matrix (centred by its column means when zero_center), a Gaussian test block Omega of
// l = k + 24 columns (at most min(cells, genes)) is pushed through X, then q = 7 (or 4 when k is
// not small against the matrix) power iterations Z = orth(X^T Q), Q = orth(X Z) sharpen the range
// Q. The small l x l problem (X^T Q)^T (X^T Q) = U diag(s^2) U^T on the host gives the singular
// values s, the scores Q U diag(s) and the loadings (X^T Q) U diag(1/s).
//
// The centred matrix is never formed: centring enters each product as a rank-one correction. A
// sparse matrix is copied dense once when its dense size fits TESSALOOM_PCA_DENSE_MB; otherwise
// products read it row block by row block (on the host straight from the CSR entries, which is
// faster than expanding blocks at the densities of count data).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "core/base/array.hpp"
#include "core/base/error.hpp"
#include "core/sparse/csr_matrix.hpp"
#include "core/tensor/tensor.hpp"

namespace tessaloom_core::pca {

struct PcaResult {
  Array2<float> embedding;                      // cells x k: the scores
  Array2<float> components;                     // k x genes: one unit loading vector per row
  std::vector<float> explained_variance;        // k
  std::vector<float> explained_variance_ratio;  // k, against the total variance
};

struct ColumnStats {
  std::vector<float> means;    // column sum / cells, in 64 bits, rounded
  double total_variance = 0;   // sum over genes of each gene's variance (divisor cells - 1 when centred)

  // One pass over the stored entries in storage order; a column stored twice in a row counts with
  // the value stored later, as in the products.
  static ColumnStats of_csr(const sparse::CsrMatrix& csr, bool zero_center);
  // From per-column sums and sums of squares over n rows.
  static ColumnStats from_sums(const std::vector<double>& sums, const std::vector<double>& squares, std::size_t n,
                               bool zero_center);
};

// The choices of one randomized PCA.
struct PcaParams {
  std::size_t n_components = 0;  // components kept: at least 1, at most min(cells, genes); 0 is refused
  bool zero_center = true;       // centre every gene by its mean (as a rank-one correction, never formed)
  std::uint64_t seed = 0;        // seed of the Gaussian test block
};

// How products read a sparse source that has no dense copy.
enum class SparseRoute {
  DensifiedBlocks,  // 2048-row blocks expanded to dense tensors on the device
  Direct,           // the CSR entries times the dense block, on the host's pool
};

// The matrix as the products see it: dense copy or sparse source, centred by `means` when present.
struct CentredMatrix {
  const tensor::Device* device = nullptr;    // where every product runs
  const sparse::CsrMatrix* csr = nullptr;    // the sparse source; no column twice in a row
  std::optional<tensor::Tensor> dense;       // cells x genes; used when present
  std::size_t n_rows = 0;
  std::size_t n_cols = 0;
  std::optional<tensor::Tensor> means;       // 1 x genes, exactly when centred
  SparseRoute route = SparseRoute::DensifiedBlocks;

  // The centred matrix times x (genes x w): cells x w.
  Result<tensor::Tensor> times(const tensor::Tensor& x) const;
  // The centred matrix transposed times y (cells x w): genes x w.
  Result<tensor::Tensor> transpose_times(const tensor::Tensor& y) const;
};

// The randomized decomposition shared by the sparse and the dense PCA, on the matrix's device;
// arguments already validated, `matrix` centred exactly when params.zero_center.
Result<PcaResult> fit(const CentredMatrix& matrix, const ColumnStats& stats, const PcaParams& params);

// The three checks every PCA entry makes, in order: n_components at least 1 and at most
// min(cells, genes), then at least 2 cells.
Status validate(std::size_t n_rows, std::size_t n_cols, std::size_t n_components);

// PCA of a CSR matrix (cells = rows, genes = n_cols).
Result<PcaResult> pca(const sparse::CsrMatrix& csr, const PcaParams& params, const tensor::Device& device);

// Whether a cells x genes matrix is copied dense: cells x genes x 4 bytes at most `limit_text` MiB,
// the value of TESSALOOM_PCA_DENSE_MB (null when unset). The value is an unsigned decimal with at most
// one leading "+"; unset or anything else means 4096 MiB. Compared exactly, without wrap-around.
bool copies_dense(std::uint64_t n_rows, std::uint64_t n_cols, const char* limit_text);

}  // namespace tessaloom_core::pca

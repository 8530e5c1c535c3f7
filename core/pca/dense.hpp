// PCA of matrices held as dense blocks: the randomized PCA of a whole dense matrix, the Gram product
// X^T X of one block (summed by the caller into a scatter matrix), principal axes of such a scatter
// matrix, and the scores of a block on given loadings.
//
// pca_from_scatter runs plain subspace iteration on the symmetric genes x genes matrix S: a Gaussian
// block of l = k + 100 columns (at most genes), 41 products with S, each followed by an
// orthonormalisation, then the l x l Rayleigh-Ritz problem Q^T S Q on the host. The explained
// variance of each axis v is the Rayleigh quotient v^T S v / v^T v of the caller's 64-bit matrix
// over cells - 1.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "core/base/array.hpp"
#include "core/base/error.hpp"
#include "core/pca/pca.hpp"
#include "core/tensor/tensor.hpp"

namespace tessaloom_core::pca {

// The choices of one PCA of a scatter matrix.
struct ScatterPcaParams {
  std::size_t n_components = 0;  // axes kept: at least 1, at most the genes; 0 is refused
  std::uint64_t seed = 0;        // seed of the Gaussian start block
};

struct ScatterPcaResult {
  Array2<float> components;                     // k x genes
  std::vector<float> explained_variance;        // k
  std::vector<float> explained_variance_ratio;  // k, against the scatter's trace
};

// Column sums and totals of a dense row-major matrix, summed in chunks of 256 rows.
ColumnStats column_stats_of_dense(std::span<const float> data, std::size_t n_rows, std::size_t n_cols,
                                  bool zero_center);

// The randomized PCA of a dense row-major n_rows x n_cols matrix, copied to the device once.
Result<PcaResult> pca_dense(std::span<const float> data, std::size_t n_rows, std::size_t n_cols,
                            const PcaParams& params, const tensor::Device& device);

// X^T X of a dense row-major block, formed in 32 bits on the device, returned widened (n_cols^2).
Result<std::vector<double>> gram_dense(std::span<const float> data, std::size_t n_rows, std::size_t n_cols,
                                       const tensor::Device& device);

// The block times the loadings transposed: n_rows x k scores, no centring.
Result<Array2<float>> project_dense(std::span<const float> data, std::size_t n_rows, std::size_t n_cols,
                                    ArrayView2<float> components, const tensor::Device& device);

// Leading principal axes of a genes x genes scatter matrix (row-major, used as supplied).
Result<ScatterPcaResult> pca_from_scatter(std::span<const double> scatter, std::size_t n_genes, std::size_t n_cells,
                                          const ScatterPcaParams& params, const tensor::Device& device);

}  // namespace tessaloom_core::pca

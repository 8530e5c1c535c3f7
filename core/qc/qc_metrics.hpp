// Quality-control metrics of a cell-by-gene count matrix, and the square-root transform.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "core/base/error.hpp"
#include "core/sparse/csr_matrix.hpp"

namespace tessaloom_core::qc {

// A stored value is detected when it compares unequal to 0 (NaN is detected, stored zeros are not).
// Sums run in 64-bit floats in storage order and are narrowed to float when stored.
struct QcMetrics {
  std::vector<std::uint32_t> n_genes_by_counts;       // per cell: detected entries
  std::vector<float> total_counts;                    // per cell: sum of detected values
  std::vector<std::vector<float>> pct_counts_in_top;  // per percent_top entry n, per cell: fraction of the
                                                      // total held by the n largest stored values
  std::vector<std::vector<float>> subset_totals;  // per gene subset, per cell: detected sum in the subset
  std::vector<std::uint32_t> n_cells_by_counts;  // per gene: cells in which it is detected
  std::vector<float> mean_counts;  // per gene: detected sum / cells
  std::vector<float> pct_dropout_by_counts;  // per gene: percentage of cells where it is not detected
  std::vector<float> gene_total_counts;  // per gene: detected sum
};

// percent_top entries must lie in [1, n_cols]; every gene subset holds n_cols flags (non-zero: in it).
Result<QcMetrics> qc_metrics(const sparse::CsrMatrix& matrix, std::span<const std::uint64_t> percent_top,
                             std::span<const std::vector<std::uint8_t>> gene_subsets);

// sqrtf of every stored value; structure and explicit zeros kept.
Result<sparse::CsrMatrix> sqrt(const sparse::CsrMatrix& matrix);
// The same on a matrix the caller gives up: the result keeps its structure without a copy.
Result<sparse::CsrMatrix> sqrt(sparse::CsrMatrix&& matrix);

}  // namespace tessaloom_core::qc

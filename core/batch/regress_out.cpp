/*
 * Regresses the covariates out of every gene of a CSR matrix and returns the dense residuals. It
 * builds the design [1 | covariates] once on the device, then walks the genes in blocks that are
 * bounded by the memory limits. For each block, the genes become a device tensor Y, the
 * coefficients are the product of `design.solve()` and Y, and Y minus the fitted values is written
 * into one zeroed result vector that all blocks share. The shape, finiteness and budget checks all
 * run before the design or the result is allocated.
 */
#include "core/batch/regress_out.hpp"

#include <string>
#include <vector>

#include "core/base/checked.hpp"
#include "core/base/memory.hpp"
#include "core/batch/design.hpp"

namespace tessaloom_core::batch {

Result<Array2<float>> regress_out_csr(const sparse::CsrMatrix& matrix, ArrayView2<float> covariates,
                                      const tensor::Device& device) {
  // The limits come from `MemoryLimits::of_this_machine()`, so the block sizes and the result
  // budget follow the running machine.
  return regress_out_csr(matrix, covariates, device, MemoryLimits::of_this_machine());
}

Result<Array2<float>> regress_out_csr(const sparse::CsrMatrix& matrix, ArrayView2<float> covariates,
                                      const tensor::Device& device, const MemoryLimits& limits) {
  const std::size_t n_cells = matrix.n_rows();
  if (covariates.rows() != n_cells) {
    return Error::shape(std::to_string(n_cells) + " covariate rows, one per cell",
                        std::to_string(covariates.rows()) + " rows");
  }
  TL_TRY(check_finite_covariates(covariates));
  // This runs after the covariate checks, so a row-count mismatch or a non-finite covariate is
  // reported before a too-small cell count.
  if (n_cells < 2) return Error::shape("at least 2 cells", std::to_string(n_cells) + " cells");
  TL_TRY(check_result_budget(n_cells, matrix.n_cols(), limits.result_elements));
  const auto n_genes = static_cast<std::size_t>(matrix.n_cols());  // bounded by the budget

  // X = [1 | covariates].
  const std::size_t p = checked::checked_add<std::size_t>(covariates.cols(), 1).value();
  // Column 0 holds ones for the intercept, which is why each gene's mean is removed as well; with
  // 3 covariates, p = 4.
  Array2<float> x(n_cells, p);
  for (std::size_t cell = 0; cell < n_cells; ++cell) {
    x(cell, 0) = 1.0f;
    const std::span<const float> row = covariates.row(cell);
    // Each covariate row is copied one column to the right, past the intercept.
    std::copy(row.begin(), row.end(), x.row(cell).begin() + 1);
  }
  TL_TRY_ASSIGN(const Design design, Design::create(x.view(), device));

  // The CSR matrix is viewed by columns once, so that every block can gather its genes from this
  // view.
  const ColumnBlocks columns = ColumnBlocks::from_csr(matrix);
  const DataValues data = data_values_of(matrix.values());
  // The result is cells x genes and starts at zero; `alloc_size` checks the product n_cells *
  // n_genes.
  std::vector<float> result = memory::zeroed_vector<float>(checked::alloc_size(n_cells, n_genes));
  // Each block covers at most `limits.block_elements` values of the n_cells x genes slab.
  for (const GeneBlock block : gene_blocks(n_cells, n_genes, limits.block_elements)) {
    TL_TRY_ASSIGN(const tensor::Tensor y, block_tensor(columns, block, device));
    TL_TRY_ASSIGN(const tensor::Tensor coefficients, design.solve().matmul(y));
    TL_TRY(design.check_finite_coefficients(coefficients, block.start, data));
    TL_TRY_ASSIGN(const tensor::Tensor fitted, design.fitted(coefficients));
    // Both tensors are copied to the host, so that `write_residuals` can store y minus fitted for
    // the block's genes.
    TL_TRY_ASSIGN(const HostValues y_values, HostValues::of(y));
    TL_TRY_ASSIGN(const HostValues fitted_values, HostValues::of(fitted));
    write_residuals(result, n_genes, block, y_values.values(), fitted_values.values());
  }
  return Array2<float>(std::move(result), n_cells, n_genes);
}

}  // namespace tessaloom_core::batch

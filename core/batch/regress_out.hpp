// Regression of per-cell covariates out of every gene.
//
// Each gene is fitted by ordinary least squares on the design [1 | covariates] and replaced by its
// residuals, so the result is the dense cells x genes matrix with the covariates' linear effect (and
// each gene's mean) removed. The genes are taken in blocks (core/batch/gene_blocks.hpp); per block
// the coefficients solve . Y and the residuals Y - X . B are 32-bit tensor products on the device.
#pragma once

#include "core/base/array.hpp"
#include "core/base/error.hpp"
#include "core/batch/gene_blocks.hpp"
#include "core/sparse/csr_matrix.hpp"
#include "core/tensor/tensor.hpp"

namespace tessaloom_core::batch {

// Checks, in order: one covariate row per cell; every covariate finite; at least 2 cells; the dense result
// within the memory budget; the design's checks (Design::create). Then residuals block by block.
Result<Array2<float>> regress_out_csr(const sparse::CsrMatrix& matrix, ArrayView2<float> covariates,
                                      const tensor::Device& device);

// The same within given limits.
Result<Array2<float>> regress_out_csr(const sparse::CsrMatrix& matrix, ArrayView2<float> covariates,
                                      const tensor::Device& device, const MemoryLimits& limits);

}  // namespace tessaloom_core::batch

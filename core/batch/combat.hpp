// ComBat: removal of batch effects by a location-and-scale model with empirical-Bayes shrinkage.
//
// Every gene is fitted by least squares on a design of batch indicators (and optional covariates)
// and standardised by its pooled residual variance: z = (y - m) / sd, with m the grand mean (batch
// coefficients weighted by the batch proportions) plus the covariates' fitted part. Per batch, the
// mean gamma and variance delta of z over the batch's cells are shrunk towards priors taken across
// the genes that vary (a normal prior on gamma, an inverse-gamma prior on delta, fitted by moments),
// by the fixed-point iteration of the posterior means. The data are transformed back as
// sd * (z - gamma*) / sqrt(delta*) + m; a gene of zero pooled variance keeps m, its fitted mean.
//
// Two passes over the gene blocks: the first collects the pooled variances and per-batch sums of z
// and z^2, the second writes the result; the fit is recomputed rather than stored in between.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/base/array.hpp"
#include "core/base/error.hpp"
#include "core/batch/design.hpp"
#include "core/batch/gene_blocks.hpp"
#include "core/sparse/csr_matrix.hpp"
#include "core/tensor/tensor.hpp"

namespace tessaloom_core::batch {

// The cells of each batch in ascending order, batch after batch.
struct BatchCells {
  std::vector<std::uint32_t> cells;  // every cell, grouped by batch
  std::vector<std::size_t> starts;   // n_batches + 1 offsets into `cells`

  std::size_t n_batches() const { return starts.size() - 1; }
  std::size_t count(std::size_t b) const { return starts[b + 1] - starts[b]; }
  std::span<const std::uint32_t> of(std::size_t b) const {
    return std::span<const std::uint32_t>(cells).subspan(starts[b], count(b));
  }
};

// The shrunk location gamma* and scale delta* of one batch, per gene.
struct ShrunkEffect {
  std::vector<double> location;
  std::vector<double> scale;
};

// The per-batch sums of the standardised data over all genes.
struct BatchSums {
  std::vector<double> sum;          // sum of z
  std::vector<double> sum_squares;  // sum of z^2
};

// Checks, in order: one label per cell; n_batches at least 1; every label below n_batches; at least 2
// cells in every batch; one covariate row per cell; the dense result within the memory budget; then
// no genes gives an empty result and one gene is refused (the priors need two); the design's checks.
Result<Array2<float>> combat_csr(const sparse::CsrMatrix& matrix, std::span<const std::uint32_t> batch,
                                 std::uint64_t n_batches, std::optional<ArrayView2<float>> covariates,
                                 const tensor::Device& device);
Result<Array2<float>> combat_csr(const sparse::CsrMatrix& matrix, std::span<const std::uint32_t> batch,
                                 std::uint64_t n_batches, std::optional<ArrayView2<float>> covariates,
                                 const tensor::Device& device, const MemoryLimits& limits);

// The two passes and the empirical-Bayes step on validated input: `design` has the batch indicators
// of `batches` as its first columns and at least 2 genes are given.
Result<Array2<float>> combat_blocks(const GeneBlocks& genes, const Design& design, const BatchCells& batches,
                                    const tensor::Device& device, std::size_t block_elements, DataValues data);

// The grand mean proportions . coefficients[0..B) (1 x g), plus x[:, B..] . coefficients[B..] when
// the coefficients have more than B rows (then n_cells x g).
Result<tensor::Tensor> standardisation_mean(const tensor::Tensor& x, const tensor::Tensor& proportions,
                                            const tensor::Tensor& coefficients, std::size_t n_batches);

// The genes that inform the priors, in order: those of positive pooled variance. The others
// standardise to zeros whatever their values and keep their fitted mean, so they carry nothing about
// the batches. Exactly one such gene is InvalidParameter (the priors need two).
Result<std::vector<std::size_t>> informative_genes(std::span<const float> variance);

// The empirical-Bayes estimate of one batch of n cells from its sums. The priors and the iteration
// span the `informative` genes; the others get location 0 and scale 1, which the transformation never
// reads. Fails with InvalidParameter when the informative genes' variances in the batch are all equal
// (`batch` names it), and with NotConverged ("combat empirical Bayes", 1000) when the iteration does
// not settle.
Result<ShrunkEffect> shrink_batch_effect(const BatchSums& sums, std::size_t n, std::span<const std::size_t> informative,
                                         std::size_t batch);

}  // namespace tessaloom_core::batch

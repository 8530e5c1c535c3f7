// Highly variable genes: per-gene sums of a count matrix, and the ranking that turns sums into means,
// dispersions, dispersions normalised within bins of genes of similar mean, and the selection flags.
//
// Two routes reach the ranking with the same sums routine: the whole matrix at once
// (`highly_variable_genes`), or row blocks streamed by the caller (`block::hvg_partial_sums` per
// block, then `highly_variable_genes_from_sums` on the totals).
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "core/base/error.hpp"
#include "core/preprocess/block_input.hpp"
#include "core/sparse/csr_matrix.hpp"
#include "core/tensor/device.hpp"

namespace tessaloom_core::preprocess::block {

// What each stored value x adds to the sums.
enum class Summand {
  Value,  // x itself
  Expm1,  // expm1f(x), undoing a log1p transform
};

// Per-gene Σx and Σx² of a block, each n_cols long.
struct GeneSums {
  std::vector<double> sums;
  std::vector<double> squared_sums;
};

// The sums of one block, over row blocks of the pool combined by a halving tree, so the bits depend
// only on the row count and the pool's thread count; of each value or of its expm1f (see Summand).
// Refuses a block that breaks the CSR contract (indptr empty, not ending at the stored count, not
// starting at 0 or decreasing; `indices` not one per value; a column at or above n_cols) before
// reading any entry.
template <BlockIndex I, BlockIndex J>
Result<GeneSums> hvg_partial_sums(std::span<const I> indptr, std::span<const J> indices, std::span<const float> values,
                                  std::uint64_t n_cols, Summand summand);

}  // namespace tessaloom_core::preprocess::block

namespace tessaloom_core::preprocess::hvg {

// How means are binned and dispersions normalised.
enum class Flavor {
  Seurat,      // log1p(mean) in 20 equal-width bins; ln(variance / mean) by bin mean and deviation
  CellRanger,  // the mean at its percentiles; variance / mean by bin median and scaled MAD
};

// One entry per gene, in gene order.
struct HvgResult {
  std::vector<float> means;                   // the binned mean: log1p(mean) for seurat, the mean for cell_ranger
  std::vector<float> dispersions;             // seurat: ln(variance / mean); cell_ranger: variance / mean
  std::vector<float> normalised_dispersions;  // (dispersion - bin location) / bin scale; NaN without a bin
  std::vector<std::uint8_t> highly_variable;  // 1 for the selected genes
};

// The ranking. Requires n_cells >= 1, n_top_genes >= 1 and equally long, non-empty sums; fails only
// for cell_ranger when two neighbouring mean percentiles coincide.
Result<HvgResult> rank_from_sums(std::span<const double> sums, std::span<const double> squared_sums,
                                 std::uint64_t n_cells, std::uint64_t n_top_genes, Flavor flavor);

// Median by the IEEE total order; NaN for no values. The input is left untouched.
double median(std::span<const double> values);

// Flags the genes whose normalised dispersion reaches the n_top_genes-th largest non-NaN one (ties
// at the cut all flagged).
std::vector<std::uint8_t> select_top(std::span<const double> normalised, std::uint64_t n_top_genes);

// The streamed finish: checks the cell count, the sums' lengths and n_top_genes, then ranks.
Result<HvgResult> highly_variable_genes_from_sums(std::span<const double> sums, std::span<const double> squared_sums,
                                                  std::uint64_t n_cells, std::uint64_t n_top_genes, Flavor flavor);

// The whole-matrix route. The device is resolved by the caller and not read: the work runs on the
// CPU. Sums run over expm1 of the values for seurat, over the values themselves for cell_ranger.
Result<HvgResult> highly_variable_genes(const sparse::CsrMatrix& matrix, std::uint64_t n_top_genes, Flavor flavor,
                                        const tensor::Device& device);

}  // namespace tessaloom_core::preprocess::hvg

// A sparse cells x genes matrix served as dense blocks of whole genes, and the memory budget of a
// dense result.
//
// The matrix is copied once into column-major order (core/sparse/gene_columns.hpp), so that
// the dense block of genes start..end is a walk over those columns only. Blocks hold at most 2^23
// cell-gene elements (32 MiB of floats) unless a single gene already has more cells than that, so a
// correction never holds more than one dense block beside its result.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "core/base/array.hpp"
#include "core/base/error.hpp"
#include "core/sparse/csr_matrix.hpp"
#include "core/sparse/gene_columns.hpp"
#include "core/tensor/tensor.hpp"

namespace tessaloom_core::batch {

// A pair of gene indices, end exclusive.
struct GeneBlock {
  std::size_t start;
  std::size_t end;
  std::size_t width() const { return end - start; }
};

// Anything that produces the dense block of genes start..end for all cells.
class GeneBlocks {
 public:
  virtual ~GeneBlocks() = default;
  virtual std::size_t n_cells() const = 0;
  virtual std::size_t n_genes() const = 0;
  // Writes the block row-major (n_cells x width) into `out`, zeros included.
  virtual void fill_block(GeneBlock block, std::span<float> out) const = 0;
  // The block as a new array.
  Array2<float> block(std::size_t start, std::size_t end) const;
};

// Blocks read from the column-major copy of a CSR matrix (sparse::GeneColumns); entries of one cell
// keep their stored order, so the later one wins when a block is written.
class ColumnBlocks final : public GeneBlocks {
 public:
  static ColumnBlocks from_csr(const sparse::CsrMatrix& matrix);

  std::size_t n_cells() const override { return n_cells_; }
  std::size_t n_genes() const override { return columns_.n_genes(); }
  void fill_block(GeneBlock block, std::span<float> out) const override;

 private:
  ColumnBlocks(sparse::GeneColumns columns, std::size_t n_cells) : columns_(std::move(columns)), n_cells_(n_cells) {}

  sparse::GeneColumns columns_;
  std::size_t n_cells_;
};

// The dense block as a tensor on the device (written on the host, then moved there).
Result<tensor::Tensor> block_tensor(const GeneBlocks& genes, GeneBlock block, const tensor::Device& device);

// Writes y - fitted (both row-major n_cells x width, 32-bit differences) into columns start..end of a
// row-major result with `n_genes` columns; rows in parallel.
void write_residuals(std::span<float> result, std::size_t n_genes, GeneBlock block, std::span<const float> y,
                     std::span<const float> fitted);

// Rows per task where a block is walked cell by cell: about 16384 elements, at least one row.
inline std::size_t rows_per_task(std::size_t width) {
  return std::max<std::size_t>(1, 16384 / std::max<std::size_t>(width, 1));
}

// The largest number of cell-gene elements in one block (2^23, 32 MiB of floats).
constexpr std::size_t kBlockElements = std::size_t{1} << 23;

// Blocks of width min(floor(E / max(n_cells, 1)), max(n_genes, 1)) (1 above E cells), E the block
// elements (2^23), covering all genes in order, the last one shorter; none for no genes.
std::vector<GeneBlock> gene_blocks(std::size_t n_cells, std::size_t n_genes,
                                   std::size_t block_elements = kBlockElements);

// The share of the physical memory, in percent, that a dense result may take.
constexpr std::uint64_t kResultMemoryPercent = 60;

// Elements of 32-bit floats a dense result may hold: 60% of the machine's physical memory, or 2^31
// elements (8 GiB) when the memory cannot be read.
std::uint64_t result_budget();
// The same rule for a given physical memory size in bytes (0: unknown).
std::uint64_t result_budget_for(std::uint64_t memory_bytes);

// The memory limits a correction works within.
struct MemoryLimits {
  std::uint64_t result_elements = 0;            // the budget of the dense result (result_budget())
  std::size_t block_elements = kBlockElements;  // the most elements of one dense gene block

  static MemoryLimits of_this_machine() { return {result_budget(), kBlockElements}; }
};

// Shape unless n_cells x n_genes elements (saturating) fit the budget: expected "a dense result
// within {GiB} GiB, 60% of this machine's memory", actual "{n_cells} cells x {n_genes} genes needs
// {GiB} GiB", both with one decimal.
Status check_result_budget(std::uint64_t n_cells, std::uint64_t n_genes, std::uint64_t budget);

}  // namespace tessaloom_core::batch

// Wilcoxon rank-sum marker tests: every group against the rest of the cells, or every group against
// one reference group, gene by gene, on a CSR matrix, on a dense row-major matrix, or on row blocks
// streamed in one at a time. All three rank a gene's values the same way (rank_sums.hpp) and return
// the same Comparison for the same data.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/base/error.hpp"
#include "core/markers/comparison.hpp"
#include "core/markers/rank_sums.hpp"
#include "core/sparse/csr_matrix.hpp"

namespace tessaloom_core::markers {

// The test on a cells x genes CSR matrix, which it consumes (its storage is freed once the
// column-major copy exists). A row storing one gene twice counts once, with the later value, as
// densify_rows reads it.
Result<Comparison> rank_genes_groups_wilcoxon(sparse::CsrMatrix matrix, const GroupComparison& groups);

// The test on a row-major n_cells x n_genes matrix, read in blocks of 64 genes.
Result<Comparison> rank_genes_groups_wilcoxon_dense(std::span<const float> data, std::uint64_t n_cells,
                                                    std::uint64_t n_genes, const GroupComparison& groups);

// The test accumulated over row blocks of a matrix, for a chosen list of its genes. Each selected
// gene keeps its stored non-zero values with their cells' labels; finish ranks them.
class StreamedWilcoxon {
 public:
  // columns: gene indices of the full matrix (a gene may be listed more than once; every listed
  // position reports it).
  static Result<StreamedWilcoxon> create(std::span<const std::uint64_t> columns, std::uint64_t n_genes_total,
                                         std::uint64_t n_groups);

  // Adds the rows of `block` (n_genes_total columns) with one label per row; kNoGroup skips a row.
  // A push that fails leaves the stream unchanged.
  Status push(const sparse::CsrMatrix& block, std::span<const std::uint32_t> labels);

  // The statistics of everything pushed so far; the stream stays as it is (up to the order of each
  // gene's stored values), so finish may be called again and pushing may go on.
  Result<Comparison> finish(std::optional<std::uint32_t> reference, bool tie_correct);

  std::uint64_t n_cells() const { return n_cells_; }

 private:
  std::vector<std::uint32_t> slots_;             // per gene of the matrix: its distinct position, or kNoGroup
  std::vector<std::uint32_t> column_positions_;  // per listed column: its distinct position
  std::vector<std::vector<Entry>> entries_;      // per distinct position: (value, label) in push order
  std::vector<std::uint64_t> group_sizes_;
  std::vector<std::vector<double>> sums_;        // per group, per distinct position
  std::uint64_t n_genes_total_ = 0;
  std::uint64_t n_cells_ = 0;
};

}  // namespace tessaloom_core::markers

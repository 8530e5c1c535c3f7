/*
 * Finds and removes repeated gene entries within CSR rows, keeping the entry stored last for each
 * (row, gene). A parallel first pass only tests whether any row repeats a gene, and each block
 * stops early once any block has set the shared flag. Only when the flag is set does a serial
 * second pass mark the entries to keep and copy them into a new matrix. mark_row walks a row from
 * its end with per-gene row stamps, so the first visit to a gene from the end is that gene's last
 * stored entry.
 */
#include "core/markers/repeated_columns.hpp"

#include <atomic>
#include <cstdint>
#include <vector>

#include "core/base/checked.hpp"
#include "core/base/parallel.hpp"

namespace tessaloom_core::markers {

namespace {

// Flags, in `keep`, the entries of row `row` that hold their gene's last value in the row; `seen`
// holds per gene the stamp of the last row that visited it. Returns whether any entry was dropped.
bool mark_row(const sparse::CsrMatrix& matrix, std::size_t row, std::vector<std::uint64_t>& seen, std::uint8_t* keep) {
  const auto indices = matrix.row_indices(row);
  // Stamping with row + 1 keeps the initial 0 in seen from matching any row, so seen never needs
  // clearing between rows.
  const std::uint64_t stamp = row + 1;
  bool dropped = false;
  // Indices [5, 2, 5] give keep [0, 1, 1]: the later 5 is seen first from the end and kept, and
  // the earlier one is dropped.
  for (std::size_t k = indices.size(); k-- > 0;) {
    const bool first_from_the_end = seen[indices[k]] != stamp;
    seen[indices[k]] = stamp;
    if (keep != nullptr) keep[k] = first_from_the_end ? 1 : 0;
    dropped = dropped || !first_from_the_end;
  }
  return dropped;
}

}  // namespace

std::optional<sparse::CsrMatrix> without_repeated_columns(const sparse::CsrMatrix& matrix) {
  const std::size_t n_genes = checked::alloc_size(matrix.n_cols(), 1);
  const std::size_t n_rows = matrix.n_rows();
  const auto blocks = parallel::row_blocks(n_rows, 1024);
  std::atomic<bool> repeated{false};
  parallel::for_each_index(blocks.size(), [&](std::size_t b) {
    // Each block has its own seen table, so tasks share only the atomic flag.
    std::vector<std::uint64_t> seen(n_genes, 0);
    for (std::size_t row = blocks[b].begin; row < blocks[b].end && !repeated.load(std::memory_order_relaxed); ++row) {
      if (mark_row(matrix, row, seen, nullptr)) repeated.store(true, std::memory_order_relaxed);
    }
  });
  // Nothing is returned when no row repeats a gene, and the caller's matrix is used as it is.
  if (!repeated.load()) return std::nullopt;

  std::vector<std::uint8_t> keep(matrix.nnz(), 0);
  std::vector<std::uint64_t> seen(n_genes, 0);
  // keep is indexed by global entry position, so each row's flags start at indptr[row].
  for (std::size_t row = 0; row < n_rows; ++row) mark_row(matrix, row, seen, keep.data() + matrix.indptr()[row]);
  std::vector<std::uint32_t> indptr(n_rows + 1, 0);
  std::vector<std::uint32_t> indices;
  std::vector<float> values;
  for (std::size_t row = 0; row < n_rows; ++row) {
    for (std::size_t k = matrix.indptr()[row]; k < matrix.indptr()[row + 1]; ++k) {
      if (keep[k] == 0) continue;
      indices.push_back(matrix.indices()[k]);
      values.push_back(matrix.values()[k]);
    }
    // Each indptr slot holds the cumulative count of kept entries through this row.
    indptr[row + 1] = static_cast<std::uint32_t>(indices.size());
  }
  return sparse::CsrMatrix::create(std::move(indptr), std::move(indices), std::move(values), matrix.n_cols()).value();
}

}  // namespace tessaloom_core::markers

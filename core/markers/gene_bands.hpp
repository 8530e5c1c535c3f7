// Per-gene accumulation over a CSR matrix in storage order, on the pool: the genes are cut into
// bands, one task per band walks every row in order and takes the entries of its band in stored
// order. Each gene's sums are thus formed in exactly the order of one serial pass over the matrix,
// whatever the number of bands; the price is that every band reads the column indices.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "core/base/parallel.hpp"
#include "core/sparse/csr_matrix.hpp"

namespace tessaloom_core::markers {

// Calls visit(row, column, value) for every stored entry, each gene's entries in storage order.
template <class Visit>
void for_entries_by_gene_band(const sparse::CsrMatrix& matrix, Visit&& visit) {
  const std::size_t n_genes = static_cast<std::size_t>(matrix.n_cols());
  const std::size_t n_rows = matrix.n_rows();
  if (n_genes == 0 || matrix.nnz() == 0) return;
  const std::size_t bands = std::min(n_genes, parallel::thread_count());
  const auto ranges = parallel::chunks(n_genes, (n_genes + bands - 1) / bands);
  const auto indptr = matrix.indptr();
  const auto indices = matrix.indices();
  const auto values = matrix.values();
  parallel::for_each_index(ranges.size(), [&](std::size_t b) {
    const auto lo = static_cast<std::uint32_t>(ranges[b].begin);
    const auto width = static_cast<std::uint32_t>(ranges[b].size());
    for (std::size_t row = 0; row < n_rows; ++row) {
      for (std::size_t k = indptr[row]; k < indptr[row + 1]; ++k) {
        // One unsigned comparison tests lo <= column < lo + width.
        if (indices[k] - lo < width) visit(row, indices[k], values[k]);
      }
    }
  });
}

}  // namespace tessaloom_core::markers

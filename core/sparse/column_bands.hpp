// Per-column accumulation over a CSR matrix in storage order, on the pool: the columns are cut into
// bands, and one task per band walks every row in order and takes the entries of its band in stored
// order. Each column's sums are thus formed in exactly the order of one serial pass over the matrix,
// whatever the number of bands. A row whose column indices ascend is entered by binary search at
// the band's first column; any other row is read whole by every band.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/base/parallel.hpp"
#include "core/sparse/csr_matrix.hpp"

namespace tessaloom_core::sparse {

// Per row, 1 when its column indices never decrease (repeats allowed), else 0.
std::vector<std::uint8_t> ascending_rows(const CsrMatrix& matrix);

// Calls visit(row, column, value) for every stored entry, each column's entries in storage order;
// calls for different bands of columns run concurrently.
template <class Visit>
void for_entries_by_column_band(const CsrMatrix& matrix, std::span<const std::uint8_t> ascending, Visit&& visit) {
  const auto n_cols = static_cast<std::size_t>(matrix.n_cols());
  const std::size_t n_rows = matrix.n_rows();
  if (n_cols == 0 || matrix.nnz() == 0) return;
  const std::size_t bands = std::min(n_cols, 2 * parallel::thread_count());
  const auto ranges = parallel::chunks(n_cols, (n_cols + bands - 1) / bands);
  parallel::for_each_index(ranges.size(), [&](std::size_t b) {
    const auto lo = static_cast<std::uint32_t>(ranges[b].begin);
    const auto width = static_cast<std::uint32_t>(ranges[b].size());
    for (std::size_t row = 0; row < n_rows; ++row) {
      const auto indices = matrix.row_indices(row);
      const auto values = matrix.row_values(row);
      if (ascending[row] != 0) {
        std::size_t k =
            static_cast<std::size_t>(std::lower_bound(indices.begin(), indices.end(), lo) - indices.begin());
        for (; k < indices.size() && indices[k] - lo < width; ++k) visit(row, indices[k], values[k]);
        continue;
      }
      for (std::size_t k = 0; k < indices.size(); ++k) {
        // One unsigned comparison tests lo <= column < lo + width.
        if (indices[k] - lo < width) visit(row, indices[k], values[k]);
      }
    }
  });
}

}  // namespace tessaloom_core::sparse

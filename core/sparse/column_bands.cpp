/*
 * Marks each row 1 when its column indices never decrease and 0 otherwise, checking rows in
 * parallel ranges of 1024, so band walks can binary-search the ascending ones.
 */
#include "core/sparse/column_bands.hpp"

namespace tessaloom_core::sparse {

std::vector<std::uint8_t> ascending_rows(const CsrMatrix& matrix) {
  std::vector<std::uint8_t> ascending(matrix.n_rows(), 1);
  parallel::for_ranges(matrix.n_rows(), 1024, [&](std::size_t begin, std::size_t end) {
    for (std::size_t row = begin; row < end; ++row) {
      const auto indices = matrix.row_indices(row);
      ascending[row] = std::is_sorted(indices.begin(), indices.end()) ? 1 : 0;
    }
  });
  return ascending;
}

}  // namespace tessaloom_core::sparse

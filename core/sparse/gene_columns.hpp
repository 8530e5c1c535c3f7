// The column-major copy of a CSR matrix, made by a counting sort: per column, its entries by
// increasing row and, for one row, in the order the row stores them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "core/sparse/csr_matrix.hpp"

namespace tessaloom_core::sparse {

class GeneColumns {
 public:
  // One stored entry: the cell (row) and its value, side by side so that a gene reads one stream.
  struct CellValue {
    std::uint32_t row;
    float value;
  };

  // Built by a counting sort over fixed row chunks on the pool.
  static GeneColumns from_csr(const CsrMatrix& matrix);

  std::size_t n_genes() const { return starts_.size() - 1; }
  std::span<const CellValue> gene(std::size_t j) const {
    return std::span<const CellValue>(entries_).subspan(starts_[j], starts_[j + 1] - starts_[j]);
  }

 private:
  std::vector<std::uint32_t> starts_;
  std::vector<CellValue> entries_;
};

}  // namespace tessaloom_core::sparse

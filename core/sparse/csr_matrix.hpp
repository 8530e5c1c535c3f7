// The owned, validated compressed sparse row matrix: one row per cell, 32-bit offsets and column
// indices, 32-bit float values. Column indices need not be sorted or unique within a row.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "core/base/error.hpp"

namespace tessaloom_core::sparse {

// Shape unless a row-major dense buffer of `length` values holds exactly rows x cols of them:
// expected "{rows x cols} values" (or "{rows} x {cols} values" when the product overflows), actual
// "{length} values".
Status check_dense_length(std::size_t length, std::uint64_t rows, std::uint64_t cols);

class CsrMatrix {
 public:
  // Checks, in order: indptr not empty; as many values as indices; indptr[0] == 0; indptr
  // non-decreasing; last offset == nnz; every column index below n_cols. The vectors are moved in.
  static Result<CsrMatrix> create(std::vector<std::uint32_t> indptr, std::vector<std::uint32_t> indices,
                                  std::vector<float> values, std::uint64_t n_cols);

  // Keeps the entries of a row-major buffer that compare unequal to 0 (NaN is kept, +-0 dropped).
  static Result<CsrMatrix> from_dense(std::span<const float> values, std::uint64_t n_rows, std::uint64_t n_cols);

  // Rows [start, min(end, n_rows)) as a row-major dense buffer; a column stored twice in a row keeps
  // the value stored later. Requires start <= min(end, n_rows).
  std::vector<float> densify_rows(std::size_t start, std::size_t end) const;

  std::size_t n_rows() const { return indptr_.size() - 1; }
  std::uint64_t n_cols() const { return n_cols_; }
  std::size_t nnz() const { return indices_.size(); }

  std::span<const std::uint32_t> indptr() const { return indptr_; }
  std::span<const std::uint32_t> indices() const { return indices_; }
  std::span<const float> values() const { return values_; }

  std::span<const std::uint32_t> row_indices(std::size_t row) const {
    return std::span<const std::uint32_t>(indices_).subspan(indptr_[row], indptr_[row + 1] - indptr_[row]);
  }
  std::span<const float> row_values(std::size_t row) const {
    return std::span<const float>(values_).subspan(indptr_[row], indptr_[row + 1] - indptr_[row]);
  }

  // A matrix of the same structure with other values, one per stored entry (a broken invariant
  // otherwise); the structure is copied, not checked again.
  CsrMatrix with_values(std::vector<float> values) const&;
  // The same, taking this matrix's structure instead of copying it.
  CsrMatrix with_values(std::vector<float> values) &&;

  // Gives the three vectors away, leaving the matrix empty.
  struct Parts {
    std::vector<std::uint32_t> indptr;
    std::vector<std::uint32_t> indices;
    std::vector<float> values;
    std::uint64_t n_cols;
  };
  Parts into_parts() &&;

 private:
  CsrMatrix(std::vector<std::uint32_t> indptr, std::vector<std::uint32_t> indices, std::vector<float> values,
            std::uint64_t n_cols)
      : indptr_(std::move(indptr)), indices_(std::move(indices)), values_(std::move(values)), n_cols_(n_cols) {}

  std::vector<std::uint32_t> indptr_;
  std::vector<std::uint32_t> indices_;
  std::vector<float> values_;
  std::uint64_t n_cols_;
};

// Shape unless the matrix is a graph the layouts can start from, checked in order: at least one row
// and one stored entry ("a non-empty connectivity graph", "empty graph"); square ("a square NxN
// graph", "NxM").
Status check_connectivity_graph(const CsrMatrix& graph);

}  // namespace tessaloom_core::sparse

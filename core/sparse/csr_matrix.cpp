/*
 * Builds and takes apart the validated CSR matrix. `create` is the one checked way in: it runs
 * every structural check before the private constructor takes the vectors, and `from_dense`
 * funnels into it after collecting the non-zero entries row by row. `densify_rows` goes the other
 * way for a block of rows. `with_values` and `into_parts` hand the storage on, and their rvalue
 * forms reset the source to a valid matrix with zero rows, so `n_rows()` stays defined on it.
 */
#include "core/sparse/csr_matrix.hpp"

#include <algorithm>
#include <atomic>
#include <limits>
#include <stdexcept>
#include <string>

#include "core/base/checked.hpp"
#include "core/base/memory.hpp"
#include "core/base/parallel.hpp"

namespace tessaloom_core::sparse {

namespace {

// Shared wording for shape errors, e.g. 6 gives "6 values".
std::string values_text(std::uint64_t count) { return std::to_string(count) + " values"; }

// Rows per task when a block of rows is made dense.
constexpr std::size_t kDensifyRowsPerTask = 64;

}  // namespace

Result<CsrMatrix> CsrMatrix::create(std::vector<std::uint32_t> indptr, std::vector<std::uint32_t> indices,
                                    std::vector<float> values, std::uint64_t n_cols) {
  // An empty indptr would make `n_rows()` wrap below zero, so this check comes before any other.
  if (indptr.empty()) return Error::shape("indptr with at least one entry", "empty indptr");
  if (indices.size() != values.size()) {
    return Error::shape(values_text(indices.size()), values_text(values.size()));
  }
  if (indptr[0] != 0) return Error::shape("indptr starting at 0", "indptr starting at " + std::to_string(indptr[0]));
  for (std::size_t j = 1; j < indptr.size(); ++j) {
    // Each offset must be at least the one before it, so every row's span has a non-negative
    // length; the error names the row that ends before it starts.
    if (indptr[j] < indptr[j - 1]) {
      const std::string row = std::to_string(j - 1);
      return Error::shape("a non-decreasing indptr", "indptr[" + row + "] = " + std::to_string(indptr[j - 1]) +
                                                         " followed by " + std::to_string(indptr[j]) + ", so row " +
                                                         row + " runs backwards");
    }
  }
  // With indptr[0] == 0 and offsets non-decreasing, this bounds every row span inside `indices`
  // and `values`.
  if (indptr.back() != indices.size()) {
    return Error::shape(std::to_string(indptr.back()) + " stored entries (from indptr)",
                        std::to_string(indices.size()) + " stored entries");
  }
  std::atomic<bool> out_of_range{false};
  // Chunks of 65536 indices are scanned in parallel; a chunk only ever raises the shared flag, so
  // which bad index comes first is not reported.
  parallel::for_ranges(indices.size(), std::size_t{1} << 16, [&](std::size_t begin, std::size_t end) {
    const bool bad = std::any_of(indices.begin() + begin, indices.begin() + end,
                                 [n_cols](std::uint32_t c) { return std::uint64_t{c} >= n_cols; });
    if (bad) out_of_range.store(true, std::memory_order_relaxed);
  });
  if (out_of_range.load()) {
    return Error::shape("column indices below " + std::to_string(n_cols), "an out-of-range column index");
  }
  return CsrMatrix(std::move(indptr), std::move(indices), std::move(values), n_cols);
}

Status check_dense_length(std::size_t length, std::uint64_t rows, std::uint64_t cols) {
  // The product is empty on overflow; e.g. rows 2, cols 3 and length 5 give expected "6 values",
  // actual "5 values".
  const auto expected = checked::checked_mul<std::uint64_t>(rows, cols);
  if (expected && *expected == length) return {};
  const std::string expected_text =
      expected ? values_text(*expected) : std::to_string(rows) + " x " + std::to_string(cols) + " values";
  return Error::shape(expected_text, values_text(length));
}

Status check_connectivity_graph(const CsrMatrix& graph) {
  // Emptiness is tested first, so a 0x3 graph reports "empty graph" rather than "not square".
  if (graph.n_rows() == 0 || graph.nnz() == 0) return Error::shape("a non-empty connectivity graph", "empty graph");
  if (graph.n_rows() != graph.n_cols()) {
    const std::string rows = std::to_string(graph.n_rows());
    return Error::shape("a square " + rows + "x" + rows + " graph", rows + "x" + std::to_string(graph.n_cols()));
  }
  return {};
}

Result<CsrMatrix> CsrMatrix::from_dense(std::span<const float> values, std::uint64_t n_rows, std::uint64_t n_cols) {
  TL_TRY(check_dense_length(values.size(), n_rows, n_cols));
  std::vector<std::uint32_t> indptr;
  std::vector<std::uint32_t> indices;
  std::vector<float> kept;
  indptr.reserve(static_cast<std::size_t>(n_rows) + 1);
  indptr.push_back(0);
  std::uint64_t count = 0;
  for (std::uint64_t r = 0; r < n_rows; ++r) {
    // The length check has passed, so r * n_cols stays inside the buffer.
    const float* row = values.data() + r * n_cols;
    for (std::uint64_t c = 0; c < n_cols; ++c) {
      if (row[c] != 0.0f) {  // NaN compares unequal and is kept
        // Offsets are 32-bit, so at most 4294967295 entries fit; this is tested before the entry
        // is added.
        if (count == std::numeric_limits<std::uint32_t>::max()) {
          return Error::shape("at most 4294967295 non-zero values", "more non-zero values");
        }
        if (c > std::numeric_limits<std::uint32_t>::max()) {
          return Error::shape("column indices below 4294967296", "a non-zero value in column " + std::to_string(c));
        }
        indices.push_back(static_cast<std::uint32_t>(c));
        kept.push_back(row[c]);
        ++count;
      }
    }
    // The running count after row r is row r's end offset, e.g. 2 non-zeros in row 0 and 1 in row
    // 1 give indptr 0, 2, 3.
    indptr.push_back(static_cast<std::uint32_t>(count));
  }
  return create(std::move(indptr), std::move(indices), std::move(kept), n_cols);
}

std::vector<float> CsrMatrix::densify_rows(std::size_t start, std::size_t end) const {
  // `end` is clamped to the row count, e.g. start 10, end 100 over 50 rows yields 40 rows.
  const std::size_t last = std::min(end, n_rows());
  const std::size_t width = static_cast<std::size_t>(n_cols_);
  // The buffer starts at zero, so columns a row does not store read as 0.
  std::vector<float> dense = memory::zeroed_vector<float>(checked::alloc_size(last - start, n_cols_));
  // Rows fill disjoint stretches; within a row the entries go in storage order, so a column stored
  // twice keeps its later value.
  parallel::for_ranges(last - start, kDensifyRowsPerTask, [&](std::size_t task_begin, std::size_t task_end) {
    for (std::size_t r = start + task_begin; r < start + task_end; ++r) {
      float* out = dense.data() + (r - start) * width;
      for (std::uint32_t k = indptr_[r]; k < indptr_[r + 1]; ++k) out[indices_[k]] = values_[k];
    }
  });
  return dense;
}

CsrMatrix CsrMatrix::with_values(std::vector<float> values) const& {
  // A wrong count breaks an invariant, so it throws instead of returning an error.
  if (values.size() != values_.size()) throw std::logic_error("with_values: one value per stored entry");
  return CsrMatrix(memory::copy_to_vector(indptr()), memory::copy_to_vector(indices()), std::move(values), n_cols_);
}

CsrMatrix CsrMatrix::with_values(std::vector<float> values) && {
  if (values.size() != values_.size()) throw std::logic_error("with_values: one value per stored entry");
  CsrMatrix out(std::move(indptr_), std::move(indices_), std::move(values), n_cols_);
  // One zero offset keeps the source a valid matrix with no rows.
  indptr_.assign(1, 0);  // left as a valid empty matrix
  indices_.clear();
  values_.clear();
  return out;
}

CsrMatrix::Parts CsrMatrix::into_parts() && {
  // The source is reset the same way as in the rvalue `with_values`, keeping `n_rows()` defined on
  // it.
  Parts parts{std::move(indptr_), std::move(indices_), std::move(values_), n_cols_};
  indptr_.assign(1, 0);
  indices_.clear();
  values_.clear();
  return parts;
}

}  // namespace tessaloom_core::sparse

// The symmetric transition operator as the subspace iteration multiplies it.
//
// The operator is conceptually packed into m slots (m the widest row), slot s holding every row's
// (s+1)-th stored entry or a zero pad, so that a product is m gather-scale-add passes; that layout
// costs n * m * 8 bytes and is refused beyond 2 GiB. On the host the same sums are formed straight
// from the CSR rows, entry by entry in stored order, which is the slot order without the pads.
#pragma once

#include <cstddef>

#include "core/base/array.hpp"
#include "core/base/error.hpp"
#include "core/sparse/csr_matrix.hpp"

namespace tessaloom_core::diffusion {

class SparseOperator {
 public:
  // Refuses an operator whose padded slots would exceed 2^28 entries (2 GiB).
  static Result<SparseOperator> create(sparse::CsrMatrix transitions);

  std::size_t n() const { return transitions_.n_rows(); }

  // T * block (n x b) into `product` (n x b), in 32-bit arithmetic: row i is
  // w_0 * block[j_0] + w_1 * block[j_1] + ... over its stored entries in order. Rows in fixed
  // chunks on the pool.
  void multiply(const Array2<float>& block, Array2<float>& product) const;

 private:
  explicit SparseOperator(sparse::CsrMatrix transitions) : transitions_(std::move(transitions)) {}
  sparse::CsrMatrix transitions_;
};

}  // namespace tessaloom_core::diffusion

// The matrix product of the tensor layer: single-threaded BLAS calls on tiles spread over the pool
// (blas::sgemm_tiled, whose cut follows from the shapes alone, so the bits of a result never depend
// on the pool's size).
//
// C (m x n) = A (m x k) . B (k x n). A row-major or transposed operand goes to BLAS as it lies; any
// other layout is copied first.
#include <algorithm>

#include "core/base/blas.hpp"
#include "core/tensor/tensor.hpp"

namespace tessaloom_core::tensor {

namespace {

// An operand as BLAS reads it: op(stored matrix), the stored matrix row-major with row stride ld.
struct BlasOperand {
  const float* data;
  blas::Op op;
  std::size_t ld;
};

}  // namespace

Result<Tensor> Tensor::matmul(const Tensor& rhs) const {
  TL_TRY_ASSIGN(const auto lhs_dims, dims2());
  TL_TRY_ASSIGN(const auto rhs_dims, rhs.dims2());
  if (!(device_ == rhs.device_)) return TensorError{"tensors on different devices in matmul"};
  const auto [m, k] = lhs_dims;
  const auto [k2, n] = rhs_dims;
  if (k != k2) {
    return TensorError{"shape mismatch in matmul, lhs: " + shape_text(shape_) + ", rhs: " + shape_text(rhs.shape_)};
  }
  if (m == 0 || n == 0 || k == 0) return zeros({m, n}, device_);
  auto [result, out] = fresh({m, n}, device_);

  // A 2-D view lies row-major (unit column stride) or transposed (unit row stride); an axis of size 1
  // may have any stride.
  auto as_blas = [](const Tensor& t, Tensor& holder) -> BlasOperand {
    const std::size_t rows = t.shape_[0];
    const std::size_t cols = t.shape_[1];
    const std::size_t s0 = t.strides_[0];
    const std::size_t s1 = t.strides_[1];
    const float* first = t.storage_.get() + t.offset_;
    if ((cols == 1 || s1 == 1) && (rows == 1 || s0 >= cols)) {
      return {first, blas::Op::None, rows == 1 ? std::max<std::size_t>(cols, 1) : s0};
    }
    if ((rows == 1 || s0 == 1) && (cols == 1 || s1 >= rows)) {
      return {first, blas::Op::Transpose, cols == 1 ? std::max<std::size_t>(rows, 1) : s1};
    }
    holder = t.contiguous().value();  // a plain copy, which cannot fail for a host tensor
    return {holder.storage_.get() + holder.offset_, blas::Op::None, cols};
  };
  Tensor lhs_holder = *this;
  Tensor rhs_holder = rhs;
  const BlasOperand a = as_blas(*this, lhs_holder);
  const BlasOperand b = as_blas(rhs, rhs_holder);

  blas::sgemm_tiled(a.op, b.op, m, n, k, a.data, a.ld, b.data, b.ld, out);
  return result;
}

}  // namespace tessaloom_core::tensor

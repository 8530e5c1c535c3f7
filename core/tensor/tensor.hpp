// Tensors of 32-bit floats on a device: the dense linear algebra that the algorithms run on the
// resolved device (PCA's tall products, the kNN tensor engine, scaling on the device).
//
// A Tensor is an immutable strided view (shape, strides in elements, offset) of shared storage on one
// Device. The views `t`, `narrow` and `reshape` of a contiguous tensor share storage; every other
// operation returns a new contiguous tensor. Nothing is ever written through a tensor, so copies are
// cheap and tensors may be read from several threads.
//
// Every operation that can fail returns Result<...>; its failures are TensorError values in the
// layer's own words (wrong rank, mismatched shapes, a device without a back end), which convert
// implicitly into Error's Tensor variant. Running out of host memory throws std::bad_alloc.
//
// On the host, element-wise operations and reductions run on the process-wide pool and matrix
// products go through single-threaded BLAS calls on tiles spread over the pool. Reductions and
// products split their sums only at places that follow from the shapes, never from the thread count,
// so a result does not depend on the size of the pool. Reductions accumulate in 64 bits.
//
// This build has no Metal back end: a Metal Device cannot be made (core/tensor/device.hpp), and an
// operation handed a tensor of another device than the host fails with a TensorError.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/base/error.hpp"
#include "core/base/function_ref.hpp"
#include "core/tensor/device.hpp"

namespace tessaloom_core::tensor {

// Sizes of the axes, outermost first. Rank 0 (an empty Shape) is a single value.
using Shape = std::vector<std::size_t>;

// "[2, 3]", as the layer's messages write shapes.
std::string shape_text(const Shape& shape);

class Tensor {
 public:
  // ---- construction ------------------------------------------------------------------------
  // Takes over `values`, row-major, which must fill `shape` exactly.
  static Result<Tensor> from_vec(std::vector<float> values, Shape shape, const Device& device);
  // Copies `values`, row-major, which must fill `shape` exactly.
  static Result<Tensor> from_slice(std::span<const float> values, Shape shape, const Device& device);
  static Result<Tensor> zeros(Shape shape, const Device& device);
  // A tensor whose row-major values `fill` writes on the host into fresh, uninitialised storage; it
  // must write every value. Spares large results a zero fill and a copy.
  static Result<Tensor> generate(Shape shape, const Device& device, FunctionRef<void(std::span<float>)> fill);

  // ---- shape and place ---------------------------------------------------------------------
  const Shape& shape() const { return shape_; }
  std::size_t rank() const { return shape_.size(); }
  // The size of one axis; the axis must be below rank() (a broken invariant otherwise).
  std::size_t dim(std::size_t axis) const;
  // (rows, columns) of a 2-D tensor; any other rank is the layer's rank error.
  Result<std::pair<std::size_t, std::size_t>> dims2() const;
  std::size_t element_count() const;
  const Device& device() const { return device_; }
  // Row-major without gaps, starting anywhere in its storage.
  bool is_contiguous() const;

  // ---- views and copies --------------------------------------------------------------------
  // The transpose of a 2-D tensor, as a view.
  Result<Tensor> t() const;
  // `length` consecutive entries of one axis starting at `start`, as a view.
  Result<Tensor> narrow(std::size_t axis, std::size_t start, std::size_t length) const;
  // The same elements in row-major order under another shape of equal element count (a view when
  // contiguous, a copy otherwise).
  Result<Tensor> reshape(Shape shape) const;
  // The 1-D tensor of every element in row-major order.
  Result<Tensor> flatten() const;
  // Row-major storage of its own (itself when already contiguous).
  Result<Tensor> contiguous() const;
  Result<Tensor> to_device(const Device& device) const;
  // The parts joined along `axis`; every other axis must agree, and there must be at least one part.
  static Result<Tensor> cat(std::span<const Tensor> parts, std::size_t axis);

  // ---- arithmetic --------------------------------------------------------------------------
  // The matrix product of two 2-D tensors, (m x k) . (k x n).
  Result<Tensor> matmul(const Tensor& rhs) const;

  // Element-wise on tensors of one shape.
  Result<Tensor> add(const Tensor& rhs) const;
  Result<Tensor> sub(const Tensor& rhs) const;
  Result<Tensor> mul(const Tensor& rhs) const;
  // Element-wise after broadcasting: shapes are aligned at their last axes and an axis of size 1 (or
  // a missing leading axis) stretches to the other's size.
  Result<Tensor> broadcast_add(const Tensor& rhs) const;
  Result<Tensor> broadcast_sub(const Tensor& rhs) const;
  Result<Tensor> broadcast_mul(const Tensor& rhs) const;
  Result<Tensor> broadcast_div(const Tensor& rhs) const;

  // x * factor + offset per element, in 32-bit arithmetic.
  Result<Tensor> affine(float factor, float offset) const;
  Result<Tensor> sqr() const;
  // Element-wise maximum / minimum with a scalar; a NaN element stays NaN.
  Result<Tensor> maximum(float bound) const;
  Result<Tensor> minimum(float bound) const;
  // maximum(low), then minimum(high), without checking that low <= high.
  Result<Tensor> clamp(float low, float high) const;

  // 1 where this < rhs, else 0 (same shape; a NaN on either side gives 0).
  Result<Tensor> lt(const Tensor& rhs) const;
  // This tensor as a mask: on_true where the mask is non-zero, on_false elsewhere (all one shape).
  Result<Tensor> where_cond(const Tensor& on_true, const Tensor& on_false) const;

  // Sum along one axis, keeping it with size 1; 64-bit accumulation in index order, rounded once.
  Result<Tensor> sum_keepdim(std::size_t axis) const;

  // ---- back to the host --------------------------------------------------------------------
  // Every element in row-major order.
  Result<std::vector<float>> to_vec() const;
  // The values of a contiguous host tensor in place, valid while the tensor (or a copy) lives; a
  // tensor on another device, or one that is not contiguous, is an error.
  Result<std::span<const float>> host_values() const;

 private:
  Tensor(std::shared_ptr<const float> storage, Shape shape, std::vector<std::size_t> strides, std::size_t offset,
         Device device);
  // A contiguous tensor over `values`, which the caller has sized to `shape`.
  static Tensor contiguous_from(std::vector<float> values, Shape shape, const Device& device);
  // A contiguous tensor of `shape` (already checked) over fresh uninitialised storage, and that storage.
  static std::pair<Tensor, float*> fresh(Shape shape, const Device& device);

  friend struct TensorAccess;

  std::shared_ptr<const float> storage_;  // the first value of the storage; owns it
  Shape shape_;
  std::vector<std::size_t> strides_;
  std::size_t offset_ = 0;
  Device device_;
};

}  // namespace tessaloom_core::tensor

// The matrix product of the tensor layer: single-threaded BLAS calls on tiles spread over the pool.
//
// C (m x n) = A (m x k) . B (k x n). A row-major or transposed operand goes to BLAS as it lies; any
// other layout is copied first. The output is cut along its larger side when that side is long (or
// the depth is short), into tiles of a fixed length that compute their entries independently; a small
// output of a deep product (a Gram matrix of a tall block) is instead summed over fixed chunks of the
// depth, each into its own partial product, added in chunk order. Which cut is made follows from the
// shapes alone, so the bits of a result never depend on the pool's size.
#include <algorithm>

#include "core/base/blas.hpp"
#include "core/base/checked.hpp"
#include "core/base/parallel.hpp"
#include "core/tensor/tensor.hpp"

namespace tessaloom_core::tensor {

namespace {

// Products with fewer multiply-adds than this run as one call.
constexpr std::size_t kSerialWork = std::size_t{1} << 22;
// Tiles of the output hold this many rows (or columns), the last one fewer. A fixed length, because
// BLAS may pick its kernel, and so its rounding, by the size of the call.
constexpr std::size_t kTile = 256;
// An output side this long is always cut into tiles, whatever the depth.
constexpr std::size_t kLongSide = 1024;
// Depths from here on are split into chunks when the output is small ...
constexpr std::size_t kSplitDepth = 16384;
// ... of at least this length, and into at most this many.
constexpr std::size_t kMinDepthChunk = 4096;
constexpr std::size_t kMaxDepthChunks = 32;

// An operand as BLAS reads it: op(stored matrix), the stored matrix row-major with row stride ld.
struct BlasOperand {
  const float* data;
  blas::Op op;
  std::size_t ld;

  // The operand restricted to rows [r0, ...) of op(stored): a pointer shift.
  const float* rows_from(std::size_t r0) const { return op == blas::Op::None ? data + r0 * ld : data + r0; }
  // The operand restricted to columns [c0, ...) of op(stored).
  const float* cols_from(std::size_t c0) const { return op == blas::Op::None ? data + c0 : data + c0 * ld; }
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

  auto product = [&](std::size_t rows, std::size_t cols, std::size_t depth, const float* pa, const float* pb,
                     float* pc, std::size_t ldc) {
    blas::sgemm(a.op, b.op, rows, cols, depth, 1.0f, pa, a.ld, pb, b.ld, 0.0f, pc, ldc);
  };

  const auto work = checked::checked_mul<std::size_t>(checked::checked_mul<std::size_t>(m, n).value_or(SIZE_MAX), k);
  const std::size_t longest = std::max(m, n);
  if (work && *work <= kSerialWork) {
    product(m, n, k, a.data, b.data, out, n);
  } else if (longest >= kLongSide || k < kSplitDepth) {
    const std::vector<parallel::Range> pieces = parallel::chunks(longest, kTile);
    parallel::for_each_index(pieces.size(), [&](std::size_t i) {
      const parallel::Range piece = pieces[i];
      if (m >= n) {
        product(piece.size(), n, k, a.rows_from(piece.begin), b.data, out + piece.begin * n, n);
      } else {
        product(m, piece.size(), k, a.data, b.cols_from(piece.begin), out + piece.begin, n);
      }
    });
  } else {
    const std::size_t chunk = std::max(kMinDepthChunk, (k + kMaxDepthChunks - 1) / kMaxDepthChunks);
    const std::vector<parallel::Range> pieces = parallel::chunks(k, chunk);
    std::vector<float> partial(checked::alloc_size(pieces.size(), m * n));
    parallel::for_each_index(pieces.size(), [&](std::size_t i) {
      const parallel::Range piece = pieces[i];
      product(m, n, piece.size(), a.cols_from(piece.begin), b.rows_from(piece.begin), partial.data() + i * m * n, n);
    });
    parallel::for_ranges(m * n, 4096, [&](std::size_t begin, std::size_t end) {
      for (std::size_t e = begin; e < end; ++e) {
        float sum = partial[e];
        for (std::size_t i = 1; i < pieces.size(); ++i) sum += partial[i * m * n + e];
        out[e] = sum;
      }
    });
  }
  return result;
}

}  // namespace tessaloom_core::tensor

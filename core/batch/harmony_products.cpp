// Normalisation of rows and columns, the products of Harmony's clustering and the cosine distances.
#include <cmath>

#include "core/base/blas.hpp"
#include "core/base/checked.hpp"
#include "core/base/parallel.hpp"
#include "core/batch/harmony_clustering.hpp"
#include "core/tensor/tensor.hpp"

namespace tessaloom_core::harmony {

namespace {

// Floor on a row or column length: an all-zero vector is divided by it and stays zero instead of
// becoming NaN.
constexpr float kSmallestLength = 1e-30f;
// Products with an output of at least this many elements run on a Metal device (never, in practice).
constexpr std::uint64_t kDeviceProductElements = std::uint64_t{1} << 40;

// op(a) as a row-major host array (a copy).
Array2<float> row_major(ArrayView2<float> a, bool transpose) {
  if (!transpose) return copy_of(a);
  Array2<float> out(a.cols(), a.rows());
  for (std::size_t r = 0; r < a.rows(); ++r) {
    // Writes the transpose, a.cols() x a.rows().
    for (std::size_t c = 0; c < a.cols(); ++c) out(c, r) = a(r, c);
  }
  return out;
}

Result<Array2<float>> matmul_on_device(ArrayView2<float> a, bool transpose_a, ArrayView2<float> b,
                                       const tensor::Device& device) {
  // op(a) is materialised row-major so that the device product is a plain left.matmul(right).
  Array2<float> lhs = row_major(a, transpose_a);
  const std::size_t m = lhs.rows();
  const std::size_t q = lhs.cols();
  TL_TRY_ASSIGN(const tensor::Tensor left, tensor::Tensor::from_vec(std::move(lhs).into_vector(), {m, q}, device));
  TL_TRY_ASSIGN(const tensor::Tensor right, tensor::Tensor::from_slice(b.flat(), {b.rows(), b.cols()}, device));
  TL_TRY_ASSIGN(const tensor::Tensor product, left.matmul(right));
  // Made contiguous so that to_vec yields the m x r product row-major.
  TL_TRY_ASSIGN(const tensor::Tensor dense, product.contiguous());
  TL_TRY_ASSIGN(std::vector<float> values, dense.to_vec());
  return Array2<float>(std::move(values), m, b.cols());
}

}  // namespace

void ensure_shape(Array2<float>& a, std::size_t rows, std::size_t cols) {
  // Reallocates only when the shape differs; a matching array keeps its old contents, which every
  // caller here overwrites in full.
  if (a.rows() != rows || a.cols() != cols) a = Array2<float>(rows, cols);
}

Array2<float> copy_of(ArrayView2<float> a) {
  return Array2<float>(std::vector<float>(a.flat().begin(), a.flat().end()), a.rows(), a.cols());
}

void l2_normalise_rows(ArrayView2<float> z, Array2<float>& out) {
  ensure_shape(out, z.rows(), z.cols());
  const std::size_t d = z.cols();
  // About 8192 elements per task and at least one row; with d = 0 a task takes 8192 rows.
  parallel::for_ranges(z.rows(), std::max<std::size_t>(1, 8192 / std::max<std::size_t>(d, 1)),
                       [&](std::size_t begin, std::size_t end) {
                         for (std::size_t i = begin; i < end; ++i) {
                           float* row = out.row(i).data();
                           std::copy_n(z.row(i).data(), d, row);
                           float squares = 0.0f;
                           for (std::size_t j = 0; j < d; ++j) squares += row[j] * row[j];
                           // fmaxf takes the bound when the length is NaN.
                           const float length = std::fmax(std::sqrt(squares), kSmallestLength);
                           // A row (3, 4) has length 5 and becomes (0.6, 0.8).
                           for (std::size_t j = 0; j < d; ++j) row[j] /= length;
                         }
                       });
}

void normalise_columns_inplace(Array2<float>& y) {
  const std::size_t k = y.cols();
  // Each column's sum of squares is accumulated in 32 bits, row by row on one thread.
  std::vector<float> squares(k, 0.0f);
  for (std::size_t j = 0; j < y.rows(); ++j) {
    const float* row = y.row(j).data();
    for (std::size_t c = 0; c < k; ++c) squares[c] += row[c] * row[c];
  }
  for (float& s : squares) s = std::fmax(std::sqrt(s), kSmallestLength);
  for (std::size_t j = 0; j < y.rows(); ++j) {
    float* row = y.row(j).data();
    // Every column is divided by its length after that length is floored at kSmallestLength.
    for (std::size_t c = 0; c < k; ++c) row[c] /= squares[c];
  }
}

Status matmul(ArrayView2<float> a, bool transpose_a, ArrayView2<float> b, const tensor::Device& device,
              Array2<float>& out) {
  const std::size_t m = transpose_a ? a.cols() : a.rows();
  const std::size_t q = transpose_a ? a.rows() : a.cols();
  const std::size_t r = b.cols();
  const auto elements = checked::checked_mul<std::uint64_t>(m, r);
  // The device path runs only on Metal, and only when m * r overflows 64 bits or reaches 2^40.
  // Every other product uses the host sgemm.
  if (device.is_metal() && (!elements || *elements >= kDeviceProductElements)) {
    TL_TRY_ASSIGN(out, matmul_on_device(a, transpose_a, b, device));
    return {};
  }
  ensure_shape(out, m, r);
  // The leading dimension of a is its stored row length whether or not it is transposed; b's is r.
  // Taking the max with 1 keeps both positive for empty shapes.
  blas::sgemm_tiled(transpose_a ? blas::Op::Transpose : blas::Op::None, blas::Op::None, m, r, q, a.data(),
                    std::max<std::size_t>(a.cols(), 1), b.data(), std::max<std::size_t>(r, 1), out.data());
  return {};
}

Status distance_matrix(ArrayView2<float> z, ArrayView2<float> y, const tensor::Device& device, Array2<float>& out) {
  // With unit rows of z and unit columns of y, the product holds cosines, and 2(1 - cos) is the
  // squared Euclidean distance. A cosine of 1 gives 0, 0 gives 2 and -1 gives 4.
  TL_TRY(matmul(z, false, y, device, out));
  std::span<float> values = out.flat();
  parallel::for_ranges(values.size(), std::size_t{1} << 15, [&](std::size_t begin, std::size_t end) {
    for (std::size_t e = begin; e < end; ++e) values[e] = 2.0f * (1.0f - values[e]);
  });
  return {};
}

}  // namespace tessaloom_core::harmony

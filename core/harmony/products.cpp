// Normalisation of rows and columns, the products of Harmony's clustering and the cosine distances.
#include <algorithm>
#include <cmath>

#include "core/base/blas.hpp"
#include "core/base/parallel.hpp"
#include "core/harmony/clustering.hpp"

namespace tessaloom_core::harmony {

namespace {

// Floor on a row or column length, so an all-zero vector divides by 1e-30 instead of 0 and stays
// all zeros.
constexpr float kSmallestLength = 1e-30f;

}  // namespace

// Reallocates only when the shape differs; otherwise out keeps its buffer and old values until the
// caller overwrites them.
void ensure_shape(Array2<float>& a, std::size_t rows, std::size_t cols) {
  if (a.rows() != rows || a.cols() != cols) a = Array2<float>(rows, cols);
}

Array2<float> copy_of(ArrayView2<float> a) {
  return Array2<float>(std::vector<float>(a.flat().begin(), a.flat().end()), a.rows(), a.cols());
}

void l2_normalise_rows(ArrayView2<float> z, Array2<float>& out) {
  ensure_shape(out, z.rows(), z.cols());
  const std::size_t d = z.cols();
  // Rows per task are chosen so each task covers about 8192 floats: d = 50 gives 163 rows, and d =
  // 0 or d above 8192 gives 1.
  parallel::for_ranges(z.rows(), std::max<std::size_t>(1, 8192 / std::max<std::size_t>(d, 1)),
                       [&](std::size_t begin, std::size_t end) {
                         for (std::size_t i = begin; i < end; ++i) {
                           float* row = out.row(i).data();
                           std::copy_n(z.row(i).data(), d, row);
                           float squares = 0.0f;
                           for (std::size_t j = 0; j < d; ++j) squares += row[j] * row[j];
                           // fmaxf takes the bound when the length is NaN.
                           const float length = std::fmax(std::sqrt(squares), kSmallestLength);
                           for (std::size_t j = 0; j < d; ++j) row[j] /= length;
                         }
                       });
}

// Works in two serial passes over all rows: the first sums each column's squares, the second
// divides by the column lengths.
void normalise_columns_inplace(Array2<float>& y) {
  const std::size_t k = y.cols();
  std::vector<float> squares(k, 0.0f);
  for (std::size_t j = 0; j < y.rows(); ++j) {
    const float* row = y.row(j).data();
    for (std::size_t c = 0; c < k; ++c) squares[c] += row[c] * row[c];
  }
  // The vector now holds each column's length, floored like the row lengths.
  for (float& s : squares) s = std::fmax(std::sqrt(s), kSmallestLength);
  for (std::size_t j = 0; j < y.rows(); ++j) {
    float* row = y.row(j).data();
    for (std::size_t c = 0; c < k; ++c) row[c] /= squares[c];
  }
}

// Computes out = z y (n by d times d by k) and then 2 (1 - dot). For unit rows of z and unit
// columns of y this is the squared Euclidean distance 2 - 2 z.y, so a dot of 0.5 gives 1.
void distance_matrix(ArrayView2<float> z, ArrayView2<float> y, Array2<float>& out) {
  const std::size_t n = z.rows();
  const std::size_t d = z.cols();
  const std::size_t k = y.cols();
  ensure_shape(out, n, k);
  // The leading dimensions are kept at least 1 even when d or k is 0.
  blas::sgemm_tiled(blas::Op::None, blas::Op::None, n, k, d, z.data(), std::max<std::size_t>(d, 1), y.data(),
                    std::max<std::size_t>(k, 1), out.data());
  std::span<float> values = out.flat();
  // Each task rescales 32768 entries in place.
  parallel::for_ranges(values.size(), std::size_t{1} << 15, [&](std::size_t begin, std::size_t end) {
    for (std::size_t e = begin; e < end; ++e) values[e] = 2.0f * (1.0f - values[e]);
  });
}

}  // namespace tessaloom_core::harmony

#include "core/base/blas.hpp"

#include <cblas.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "core/base/checked.hpp"
#include "core/base/parallel.hpp"

namespace tessaloom_core::blas {

namespace {

void single_threaded_blas() {
  static std::once_flag once;
  std::call_once(once, [] { openblas_set_num_threads(1); });
}

blasint as_blas_int(std::size_t value) {
  if (value > static_cast<std::size_t>(INT_MAX)) throw std::length_error("matrix dimension too large for BLAS");
  return static_cast<blasint>(value);
}

CBLAS_TRANSPOSE transpose(Op op) { return op == Op::Transpose ? CblasTrans : CblasNoTrans; }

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
struct Operand {
  const float* data;
  Op op;
  std::size_t ld;

  // The operand restricted to rows [r0, ...) of op(stored): a pointer shift.
  const float* rows_from(std::size_t r0) const { return op == Op::None ? data + r0 * ld : data + r0; }
  // The operand restricted to columns [c0, ...) of op(stored).
  const float* cols_from(std::size_t c0) const { return op == Op::None ? data + c0 : data + c0 * ld; }
};

}  // namespace

void sgemm(Op op_a, Op op_b, std::size_t m, std::size_t n, std::size_t k, float alpha, const float* a, std::size_t lda,
           const float* b, std::size_t ldb, float beta, float* c, std::size_t ldc) {
  if (m == 0 || n == 0) return;
  single_threaded_blas();
  cblas_sgemm(CblasRowMajor, transpose(op_a), transpose(op_b), as_blas_int(m), as_blas_int(n), as_blas_int(k), alpha, a,
              as_blas_int(lda), b, as_blas_int(ldb), beta, c, as_blas_int(ldc));
}

void dgemm(Op op_a, Op op_b, std::size_t m, std::size_t n, std::size_t k, double alpha, const double* a,
           std::size_t lda, const double* b, std::size_t ldb, double beta, double* c, std::size_t ldc) {
  if (m == 0 || n == 0) return;
  single_threaded_blas();
  cblas_dgemm(CblasRowMajor, transpose(op_a), transpose(op_b), as_blas_int(m), as_blas_int(n), as_blas_int(k), alpha, a,
              as_blas_int(lda), b, as_blas_int(ldb), beta, c, as_blas_int(ldc));
}

void sgemm_tiled(Op op_a, Op op_b, std::size_t m, std::size_t n, std::size_t k, const float* a_data, std::size_t lda,
                 const float* b_data, std::size_t ldb, float* out) {
  if (m == 0 || n == 0) return;
  if (k == 0) {
    std::fill(out, out + m * n, 0.0f);
    return;
  }
  const Operand a{a_data, op_a, lda};
  const Operand b{b_data, op_b, ldb};
  auto product = [&](std::size_t rows, std::size_t cols, std::size_t depth, const float* pa, const float* pb, float* pc,
                     std::size_t ldc) {
    sgemm(a.op, b.op, rows, cols, depth, 1.0f, pa, a.ld, pb, b.ld, 0.0f, pc, ldc);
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
}

}  // namespace tessaloom_core::blas

#include "core/base/blas.hpp"

#include <cblas.h>

#include <climits>
#include <mutex>
#include <stdexcept>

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

}  // namespace

void sgemm(Op op_a, Op op_b, std::size_t m, std::size_t n, std::size_t k, float alpha, const float* a,
           std::size_t lda, const float* b, std::size_t ldb, float beta, float* c, std::size_t ldc) {
  if (m == 0 || n == 0) return;
  single_threaded_blas();
  cblas_sgemm(CblasRowMajor, transpose(op_a), transpose(op_b), as_blas_int(m), as_blas_int(n), as_blas_int(k), alpha,
              a, as_blas_int(lda), b, as_blas_int(ldb), beta, c, as_blas_int(ldc));
}

void dgemm(Op op_a, Op op_b, std::size_t m, std::size_t n, std::size_t k, double alpha, const double* a,
           std::size_t lda, const double* b, std::size_t ldb, double beta, double* c, std::size_t ldc) {
  if (m == 0 || n == 0) return;
  single_threaded_blas();
  cblas_dgemm(CblasRowMajor, transpose(op_a), transpose(op_b), as_blas_int(m), as_blas_int(n), as_blas_int(k), alpha,
              a, as_blas_int(lda), b, as_blas_int(ldb), beta, c, as_blas_int(ldc));
}

}  // namespace tessaloom_core::blas

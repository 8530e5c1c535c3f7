// Dense matrix products through BLAS, row-major. Every call runs on the calling thread only: BLAS's
// own threads are switched off so that products issued from pool tasks never oversubscribe the
// cores; callers split large products into tiles over the pool.
#pragma once

#include <cstddef>

namespace tessaloom_core::blas {

enum class Op { None, Transpose };

// C (m x n) = alpha * op(A) * op(B) + beta * C, with op(A) m x k and op(B) k x n; lda, ldb, ldc are
// the row strides of the stored matrices. Sizes must fit BLAS's int (tiles always do).
void sgemm(Op op_a, Op op_b, std::size_t m, std::size_t n, std::size_t k, float alpha, const float* a, std::size_t lda,
           const float* b, std::size_t ldb, float beta, float* c, std::size_t ldc);
void dgemm(Op op_a, Op op_b, std::size_t m, std::size_t n, std::size_t k, double alpha, const double* a,
           std::size_t lda, const double* b, std::size_t ldb, double beta, double* c, std::size_t ldc);

// C (m x n, row stride n) = op(A) * op(B) as single-threaded calls on tiles spread over the pool.
// The output is cut along its larger side when that side is long (or the depth is short), into
// tiles of a fixed length; a small output of a deep product is instead summed over fixed chunks of
// the depth, added in chunk order. The cut follows from the shapes alone, so the bits of C never
// depend on the pool's size.
void sgemm_tiled(Op op_a, Op op_b, std::size_t m, std::size_t n, std::size_t k, const float* a, std::size_t lda,
                 const float* b, std::size_t ldb, float* c);

}  // namespace tessaloom_core::blas

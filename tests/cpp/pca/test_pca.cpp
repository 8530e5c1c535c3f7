/*
 * Tests for the PCA building blocks: the cyclic Jacobi eigen-solver, checked against a plain
 * rotation-by-rotation reference to the bit; whitening and orthonormalisation of tall blocks; the
 * seeded Box-Muller Gaussian matrix; post-processing of component order, signs and variances;
 * tensor-to-host copies; the dense-copy memory limit; and the CSR products and column statistics.
 * Helpers build seeded random inputs and measure how far a block is from orthonormal. Each test
 * compares a library result with a dense product, a hand-traced value or the reference iteration.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "core/base/random.hpp"
#include "core/pca/csr_products.hpp"
#include "core/pca/linalg.hpp"
#include "core/pca/pca.hpp"

namespace pca = tessaloom_core::pca;
using tessaloom_core::Array2;
using tessaloom_core::sparse::CsrMatrix;
using tessaloom_core::tensor::Device;
using tessaloom_core::tensor::Tensor;

namespace {

// value() assumes the element count matches the shape; a mismatch would fail here rather than in
// the test body.
Tensor make(std::vector<float> values, std::vector<std::size_t> shape) {
  return Tensor::from_vec(std::move(values), std::move(shape), Device::cpu()).value();
}

// Only the lower triangle is drawn and each draw is mirrored, so a(i, j) == a(j, i) exactly;
// entries are uniform_double() minus 0.5.
std::vector<double> random_symmetric(std::size_t n, std::uint64_t seed) {
  auto rng = tessaloom_core::random::SeededRng::from_seed(seed);
  std::vector<double> a(n * n);
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = 0; j <= i; ++j) a[i * n + j] = a[j * n + i] = rng.uniform_double() - 0.5;
  }
  return a;
}

// Each draw u becomes 2u - 1, narrowed to float.
std::vector<float> random_floats(std::size_t count, std::uint64_t seed) {
  auto rng = tessaloom_core::random::SeededRng::from_seed(seed);
  std::vector<float> values(count);
  for (float& v : values) v = static_cast<float>(rng.uniform_double() * 2.0 - 1.0);
  return values;
}

// max |(Y^T Y - I)(i, j)| of a tall host block.
double orthonormality_error(const std::vector<float>& y, std::size_t rows, std::size_t cols) {
  // For every column pair (i, j), the dot over rows should be 1 when i == j and 0 otherwise; the
  // worst deviation is returned, summed in double so the test's own rounding stays small next to
  // the bounds it checks.
  double worst = 0.0;
  for (std::size_t i = 0; i < cols; ++i) {
    for (std::size_t j = 0; j < cols; ++j) {
      double dot = 0.0;
      for (std::size_t r = 0; r < rows; ++r) dot += static_cast<double>(y[r * cols + i]) * y[r * cols + j];
      worst = std::max(worst, std::fabs(dot - (i == j ? 1.0 : 0.0)));
    }
  }
  return worst;
}

}  // namespace

TEST(JacobiEigen, DiagonalInputConvergesBeforeTheFirstSweep) {
  // No off-diagonal entry is nonzero, so nothing is rotated: the values come back in the
  // diagonal's order, unsorted, with identity vectors; 1 x 1 and 0 x 0 inputs succeed too.
  const auto eigen = pca::jacobi_eigen({3, 0, 0, 0, -1, 0, 0, 0, 2}, 3).value();
  EXPECT_EQ(eigen.values, (std::vector<double>{3, -1, 2}));
  EXPECT_EQ(eigen.vectors, (std::vector<double>{1, 0, 0, 0, 1, 0, 0, 0, 1}));
  const auto one = pca::jacobi_eigen({5}, 1).value();
  EXPECT_EQ(one.values, std::vector<double>{5});
  EXPECT_EQ(one.vectors, std::vector<double>{1});
  const auto none = pca::jacobi_eigen({}, 0).value();
  EXPECT_TRUE(none.values.empty());
  EXPECT_TRUE(none.vectors.empty());
}

TEST(JacobiEigen, TwoByTwoInOneSweep) {
  // Traced through the reference formulas: theta = (2 - 2) / (1 + 1) = 0, so t = 1 and c = s =
  // 1/sqrt 2; one rotation leaves the diagonal (1, 3) with zeros off it.
  const auto eigen = pca::jacobi_eigen({2, 1, 1, 2}, 2).value();
  EXPECT_NEAR(eigen.values[0], 1.0, 1e-15);
  EXPECT_NEAR(eigen.values[1], 3.0, 1e-15);
  const double h = 1.0 / std::sqrt(2.0);
  // Column 0 is (1, -1) / sqrt 2, column 1 is (1, 1) / sqrt 2.
  EXPECT_NEAR(eigen.vectors[0], h, 1e-15);
  EXPECT_NEAR(eigen.vectors[2], -h, 1e-15);
  EXPECT_NEAR(eigen.vectors[1], h, 1e-15);
  EXPECT_NEAR(eigen.vectors[3], h, 1e-15);
}

// Checks A V = V diag(lambda) entry by entry and V^T V = I, both to 1e-13, on a 24 x 24 random
// symmetric matrix.
TEST(JacobiEigen, DecomposesARandomSymmetricMatrix) {
  const std::size_t n = 24;
  const std::vector<double> a = random_symmetric(n, 3);
  const auto eigen = pca::jacobi_eigen(a, n).value();
  const auto& v = eigen.vectors;
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = 0; j < n; ++j) {
      double av = 0.0;  // (A V)(i, j) against lambda_j V(i, j)
      double vtv = 0.0;
      for (std::size_t m = 0; m < n; ++m) {
        av += a[i * n + m] * v[m * n + j];
        vtv += v[m * n + i] * v[m * n + j];
      }
      EXPECT_NEAR(av, eigen.values[j] * v[i * n + j], 1e-13);
      EXPECT_NEAR(vtv, i == j ? 1.0 : 0.0, 1e-13);
    }
  }
}

namespace {

// The cyclic Jacobi iteration written out plainly, rotation by rotation: columns, rows, V.
pca::EigenDecomposition reference_jacobi(std::vector<double> a, std::size_t n) {
  std::vector<double> v(n * n, 0.0);
  for (std::size_t i = 0; i < n; ++i) v[i * n + i] = 1.0;
  double f = 0.0;
  for (double x : a) f += x * x;
  // The tolerance is the squared Frobenius norm times 2^-104, the square of 2^-52; off <= tol ends
  // the sweeps.
  const double tol = std::fmax(f, std::numeric_limits<double>::min()) * 0x1.0p-104;
  // At most 60 sweeps, the count named in jacobi_eigen's non-convergence error.
  for (int sweep = 0; sweep < 60; ++sweep) {
    // Both triangles are summed, so an asymmetric pair contributes both of its entries.
    double off = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
      for (std::size_t j = 0; j < n; ++j) off += i == j ? 0.0 : a[i * n + j] * a[i * n + j];
    }
    if (off <= tol) break;
    for (std::size_t p = 0; p + 1 < n; ++p) {
      for (std::size_t q = p + 1; q < n; ++q) {
        // Pairs that are already exactly zero are skipped, so a diagonal matrix is never rotated.
        if (a[p * n + q] == 0.0) continue;
        // theta = (a_qq - a_pp) / (2 a_pq), and t is the smaller-magnitude root of t^2 + 2 theta t
        // - 1 = 0; fmax returns its non-NaN argument, so a NaN denominator becomes 2^-52.
        const double theta = (a[q * n + q] - a[p * n + p]) / (a[p * n + q] + a[p * n + q]);
        const double t =
            std::copysign(1.0, theta) / std::fmax(std::fabs(theta) + std::sqrt(theta * theta + 1.0), 0x1.0p-52);
        const double c = 1.0 / std::sqrt(t * t + 1.0);
        const double s = t * c;
        // The old values are saved first so the second update does not see the first one's result.
        auto turn = [&](double& x, double& y) {
          const double x0 = x;
          const double y0 = y;
          x = c * x0 - s * y0;
          y = s * x0 + c * y0;
        };
        // Columns p and q are turned first, then rows p and q; this order fixes the rounding the
        // bit-exact test depends on.
        for (std::size_t k = 0; k < n; ++k) turn(a[k * n + p], a[k * n + q]);
        for (std::size_t k = 0; k < n; ++k) turn(a[p * n + k], a[q * n + k]);
        // The pair is set to exact zero instead of keeping its rounded residue.
        a[p * n + q] = a[q * n + p] = 0.0;
        // V receives the same rotations, so its columns end as the eigenvectors.
        for (std::size_t k = 0; k < n; ++k) turn(v[k * n + p], v[k * n + q]);
      }
    }
  }
  std::vector<double> values(n);
  // The eigenvalues are the final diagonal in its own order, with no sorting.
  for (std::size_t i = 0; i < n; ++i) values[i] = a[i * n + i];
  return {values, v};
}

}  // namespace

TEST(JacobiEigen, EqualsThePlainIterationToTheBit) {
  const std::size_t n = 30;
  std::vector<double> symmetric = random_symmetric(n, 21);
  std::vector<double> lopsided = symmetric;
  lopsided[2 * n + 7] = std::nextafter(lopsided[2 * n + 7], 1.0);  // one pair off by an ulp
  // Both the symmetric matrix and the copy off by one ulp must match the reference bit for bit,
  // values and vectors alike.
  for (const auto& a : {symmetric, lopsided}) {
    const auto expected = reference_jacobi(a, n);
    const auto got = pca::jacobi_eigen(a, n).value();
    // memcmp compares bit patterns, so -0 against +0 or differing NaNs would fail here, which
    // EXPECT_EQ on doubles would not catch.
    EXPECT_EQ(std::memcmp(got.values.data(), expected.values.data(), n * sizeof(double)), 0);
    EXPECT_EQ(std::memcmp(got.vectors.data(), expected.vectors.data(), n * n * sizeof(double)), 0);
  }
}

TEST(JacobiEigen, NanOffTheDiagonalDoesNotConverge) {
  const double nan = std::nan("");
  // In the reference iteration a NaN makes off NaN, and off <= tol is then false, so it never
  // stops early; jacobi_eigen reports non-convergence after its 60 sweeps.
  const auto result = pca::jacobi_eigen({1, nan, 0, nan, 2, 0.5, 0, 0.5, 3}, 3);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().display(), "Jacobi eigenvalue iteration did not converge after 60 iterations");
  // NaN on the diagonal alone converges at once: nothing off the diagonal to rotate away. With two
  // rows the one rotation zeroes the only off-diagonal pair, so even a NaN there ends converged.
  EXPECT_TRUE(pca::jacobi_eigen({nan, 0, 0, 1}, 2).ok());
  const auto pair = pca::jacobi_eigen({1, nan, nan, 2}, 2).value();
  // The diagonal picks up the NaN through the rotation, so both eigenvalues are NaN.
  EXPECT_TRUE(std::isnan(pair.values[0]) && std::isnan(pair.values[1]));
}

TEST(Whiten, MakesFullRankColumnsOrthonormal) {
  const std::size_t rows = 500;
  const std::size_t cols = 12;
  std::vector<float> y = random_floats(rows * cols, 5);
  // Column 1 becomes itself plus three times column 0, so the input columns are far from
  // orthogonal.
  for (std::size_t r = 0; r < rows; ++r) y[r * cols + 1] += 3.0f * y[r * cols];  // correlated columns
  const Tensor once = pca::whiten(make(y, {rows, cols})).value();
  const Tensor twice = pca::orthonormalize(make(y, {rows, cols})).value();
  // whiten is held to 1e-4 and orthonormalize to the tighter 2e-6.
  EXPECT_LT(orthonormality_error(once.to_vec().value(), rows, cols), 1e-4);
  EXPECT_LT(orthonormality_error(twice.to_vec().value(), rows, cols), 2e-6);
}

TEST(Whiten, ZeroBlockStaysZeroAndRepeatedColumnsFloor) {
  // A 4 x 3 zero block must stay all zero and keep its shape.
  const Tensor zero = pca::whiten(make(std::vector<float>(12, 0.0f), {4, 3})).value();
  EXPECT_EQ(zero.shape(), (std::vector<std::size_t>{4, 3}));
  EXPECT_EQ(zero.to_vec().value(), std::vector<float>(12, 0.0f));
  // Two identical columns: one unit direction, one that is zero up to rounding.
  const Tensor twins = pca::whiten(make({1, 1, 2, 2, 3, 3, -1, -1}, {4, 2})).value();
  const std::vector<float> w = twins.to_vec().value();
  double norm0 = 0.0;
  double norm1 = 0.0;
  for (std::size_t r = 0; r < 4; ++r) {
    norm0 += w[r * 2] * w[r * 2];
    norm1 += w[r * 2 + 1] * w[r * 2 + 1];
  }
  // Either column may carry the unit norm; only the larger and smaller of the two are checked.
  EXPECT_NEAR(std::max(norm0, norm1), 1.0, 1e-5);
  EXPECT_LT(std::min(norm0, norm1), 1e-6);
}

TEST(GaussianMatrix, BoxMullerOnTheSeededGenerator) {
  auto rng = tessaloom_core::random::SeededRng::from_seed(11);
  // Each uniform takes the top 53 bits of a 64-bit draw times 2^-53; the single output must equal
  // r cos(2 pi u2) with r = sqrt(-2 ln u1), bit for bit after narrowing.
  const double u1 = static_cast<double>(rng.next_u64() >> 11) * 0x1.0p-53;
  const double u2 = static_cast<double>(rng.next_u64() >> 11) * 0x1.0p-53;
  const double r = std::sqrt(-2.0 * std::log(u1));
  const auto single = pca::gaussian_matrix(1, 1, 11, Device::cpu()).value().to_vec().value();
  EXPECT_EQ(single, std::vector<float>{static_cast<float>(r * std::cos(6.283185307179586 * u2))});
  const auto small = pca::gaussian_matrix(2, 3, 99, Device::cpu()).value().to_vec().value();
  const auto large = pca::gaussian_matrix(3, 3, 99, Device::cpu()).value().to_vec().value();
  // A 2 x 3 matrix equals the first six values of a 3 x 3 one with the same seed, so values come
  // out of one stream in row-major order whatever the shape.
  EXPECT_EQ(small, std::vector<float>(large.begin(), large.begin() + 6));
  EXPECT_EQ(large, pca::gaussian_matrix(3, 3, 99, Device::cpu()).value().to_vec().value());
  const auto many = pca::gaussian_matrix(200, 500, 1, Device::cpu()).value().to_vec().value();
  double sum = 0.0;
  double squares = 0.0;
  for (float x : many) {
    sum += x;
    squares += static_cast<double>(x) * x;
  }
  // Over 100000 draws the mean must be within 0.01 of 0 and the mean square within 0.01 of 1.
  EXPECT_NEAR(sum / 1e5, 0.0, 0.01);
  EXPECT_NEAR(squares / 1e5, 1.0, 0.01);
}

TEST(PostProcessing, OrderSignsAndVariances) {
  // Trace: the two 3s come first, lower index first (1, 2), then the 2 at index 3, then the 1 at
  // index 0.
  EXPECT_EQ(pca::descending_order(std::vector<double>{1, 3, 3, 2}), (std::vector<std::size_t>{1, 2, 3, 0}));
  Array2<float> scores(std::vector<float>{1, 2, 3, 4}, 2, 2);
  Array2<float> components(std::vector<float>{-3, 3, 3, -3}, 2, 2);
  // Component row 0 (-3, 3) is negated to (3, -3), and score column 0 with it: (1, 3) becomes (-1,
  // -3); row 1 and score column 1 are left unchanged.
  pca::fix_component_signs(scores, components);
  EXPECT_EQ(components.flat()[0], 3.0f);
  EXPECT_EQ(components.flat()[1], -3.0f);
  EXPECT_EQ(components.flat()[2], 3.0f);  // (3, -3) already starts positive
  EXPECT_EQ(std::vector<float>(scores.flat().begin(), scores.flat().end()), (std::vector<float>{-1, 2, -3, 4}));
  Array2<float> zero_row(std::vector<float>{0, 0}, 1, 2);
  Array2<float> no_scores(0, 1);
  // With no scores the zero component must not turn into -0.
  pca::fix_component_signs(no_scores, zero_row);
  EXPECT_FALSE(std::signbit(zero_row.flat()[0]));
  const Array2<float> columns(std::vector<float>{5, 1, 5, 3, 5, 5}, 3, 2);
  const std::vector<float> variances = pca::column_variances(columns.view());
  // A column of three 5s has variance exactly 0.
  EXPECT_EQ(variances[0], 0.0f);
  EXPECT_FLOAT_EQ(variances[1], 8.0f / 3.0f);  // population variance of 1, 3, 5
}

TEST(HostCopies, RankAndEmptyShapes) {
  const auto flat = make({1, 2, 3}, {3});
  // A rank-1 tensor is refused with its shape in the message; rank 3 is refused too.
  EXPECT_EQ(pca::to_array2(flat).error().display(), "unexpected rank, expected 2 dimensions, got 1 with shape [3]");
  EXPECT_FALSE(pca::to_f64_rows(flat).ok());
  EXPECT_FALSE(pca::to_array2(make(std::vector<float>(8), {2, 2, 2})).ok());
  // A 0 x 5 tensor gives an empty array that still reports 5 columns.
  const Array2<float> empty = pca::to_array2(Tensor::zeros({0, 5}, Device::cpu()).value()).value();
  EXPECT_EQ(empty.rows(), 0u);
  EXPECT_EQ(empty.cols(), 5u);
  // to_f64_rows widens each float to double in row order.
  EXPECT_EQ(pca::to_f64_rows(make({1.5f, 2}, {1, 2})).value(), (std::vector<double>{1.5, 2}));
}

TEST(DenseLimit, ParsesMebibytesExactly) {
  // The default limit is 4096 MiB = 2^32 bytes = 2^30 floats.
  EXPECT_TRUE(pca::copies_dense(std::uint64_t{1} << 15, std::uint64_t{1} << 15, nullptr));
  EXPECT_FALSE(pca::copies_dense((std::uint64_t{1} << 15) + 1, std::uint64_t{1} << 15, nullptr));
  // A sign other than one leading +, spaces, an exponent, an empty string, a doubled sign or a
  // value beyond 64 bits all fall back to the default limit.
  for (const char* fallback : {"-16", " 16", "16 ", "1e3", "", "++16", "18446744073709551616"}) {
    EXPECT_TRUE(pca::copies_dense(std::uint64_t{1} << 15, std::uint64_t{1} << 15, fallback)) << fallback;
  }
  // A limit of 0 admits only an empty matrix.
  EXPECT_FALSE(pca::copies_dense(2, 1, "0"));
  EXPECT_TRUE(pca::copies_dense(0, 5, "0"));
  // 16 MiB = 2^24 bytes = 2^22 floats = 1024 * 4096, so 1024 rows fit and 1025 do not.
  EXPECT_TRUE(pca::copies_dense(1024, 4096, "+16"));
  EXPECT_FALSE(pca::copies_dense(1025, 4096, "+16"));
  // Products beyond 64 bits are compared without wrapping.
  const std::uint64_t huge = std::numeric_limits<std::uint64_t>::max();
  EXPECT_FALSE(pca::copies_dense(huge, huge, "18446744073709551615"));
  // huge * 2^18 floats is huge * 2^20 bytes, exactly the largest MiB limit, so it fits; huge *
  // huge does not.
  EXPECT_TRUE(pca::copies_dense(huge, std::uint64_t{1} << 18, "18446744073709551615"));
}

namespace {

// A 7 x 5 matrix whose row 2 stores column 3 twice (the later value, 4, counts) and row 4 is empty.
CsrMatrix matrix_with_repeat() {
  // Positions 2 to 4 (the second row) hold columns 3, 1, 3 with values 9, 5, 4, and indptr repeats
  // 6 to leave the fourth row empty; the final 5 is the column count.
  return CsrMatrix::create({0, 2, 5, 6, 6, 8, 9, 11}, {0, 4, 3, 1, 3, 2, 0, 1, 4, 2, 3},
                           {1, 2, 9, 5, 4, 7, -1, 3, 6, 8, 0.5f}, 5)
      .value();
}

}  // namespace

TEST(CsrProducts, MatchTheDenseProductsAndLetTheLaterEntryWin) {
  const CsrMatrix with_repeat = matrix_with_repeat();
  // The copy drops only the shadowed 9, and a second call on it returns nothing since nothing is
  // left to drop.
  const auto kept = pca::without_overwritten_entries(with_repeat);
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(kept->nnz(), with_repeat.nnz() - 1);
  EXPECT_FALSE(pca::without_overwritten_entries(*kept).has_value());
  const std::vector<float> dense = with_repeat.densify_rows(0, with_repeat.n_rows());
  // Densifying both must agree, so the original's densify also keeps the later value.
  EXPECT_EQ(dense, kept->densify_rows(0, kept->n_rows()));

  const Tensor x = make(random_floats(5 * 3, 8), {5, 3});
  const Tensor y = make(random_floats(7 * 3, 9), {7, 3});
  const Tensor a = make(dense, {7, 5});
  const auto direct = pca::csr_times(*kept, x).value().to_vec().value();
  const auto reference = a.matmul(x).value().to_vec().value();
  ASSERT_EQ(direct.size(), reference.size());
  // Each product is compared with the dense matmul to within 1e-5.
  for (std::size_t i = 0; i < direct.size(); ++i) EXPECT_NEAR(direct[i], reference[i], 1e-5);
  const auto direct_t = pca::csr_transpose_times(*kept, y).value().to_vec().value();
  const auto reference_t = a.t().value().matmul(y).value().to_vec().value();
  ASSERT_EQ(direct_t.size(), reference_t.size());
  for (std::size_t i = 0; i < direct_t.size(); ++i) EXPECT_NEAR(direct_t[i], reference_t[i], 1e-5);
  // y has 7 rows but the matrix has 5 columns, so the product is refused.
  EXPECT_FALSE(pca::csr_times(*kept, y).ok());
}

TEST(CsrProducts, ManyRowBlocksMatchOneDenseProduct) {
  // More rows than one partial product covers, so the block sums are combined.
  const std::size_t n = 9000;
  const std::size_t g = 40;
  auto rng = tessaloom_core::random::SeededRng::from_seed(4);
  std::vector<float> dense(n * g, 0.0f);
  for (float& v : dense) {
    // About one entry in ten gets a small positive integer; the rest stay zero.
    if (rng.uniform_double() < 0.1) v = static_cast<float>(rng.sample_below(9) + 1);
  }
  const CsrMatrix a = CsrMatrix::from_dense(dense, n, g).value();
  const Tensor y = make(random_floats(n * 5, 2), {n, 5});
  const auto direct = pca::csr_transpose_times(a, y).value().to_vec().value();
  const auto reference = make(dense, {n, g}).t().value().matmul(y).value().to_vec().value();
  // The looser 1e-3 bound allows for float sums over 9000 rows.
  for (std::size_t i = 0; i < direct.size(); ++i) EXPECT_NEAR(direct[i], reference[i], 1e-3);
}

TEST(ColumnStats, LaterEntryWinsAndDivisorFollowsCentring) {
  const CsrMatrix a = matrix_with_repeat();
  const std::vector<float> dense = a.densify_rows(0, a.n_rows());
  for (bool zero_center : {true, false}) {
    const pca::ColumnStats stats = pca::ColumnStats::of_csr(a, zero_center);
    double total = 0.0;
    for (std::size_t j = 0; j < 5; ++j) {
      double sum = 0.0;
      for (std::size_t r = 0; r < 7; ++r) sum += dense[r * 5 + j];
      double spread = 0.0;
      for (std::size_t r = 0; r < 7; ++r) spread += (dense[r * 5 + j] - sum / 7) * (dense[r * 5 + j] - sum / 7);
      // Means must equal the dense column mean narrowed to float exactly, the repeated entry
      // counting only as its later value.
      EXPECT_EQ(stats.means[j], static_cast<float>(sum / 7)) << j;
      // The expected total sums per-column variances, dividing by n - 1 = 6 when zero_center is
      // set and by n = 7 otherwise.
      total += spread / (zero_center ? 6.0 : 7.0);
    }
    EXPECT_NEAR(stats.total_variance, total, 1e-12);
  }
}

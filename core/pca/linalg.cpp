#include "core/pca/linalg.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <numeric>
#include <stdexcept>

#include "core/base/checked.hpp"
#include "core/base/random.hpp"

namespace tessaloom_core::pca {

namespace {

constexpr double kMinPositive = std::numeric_limits<double>::min();  // 2^-1022
constexpr double kEpsilon = std::numeric_limits<double>::epsilon();  // 2^-52
constexpr double kEpsilonSquared = 0x1.0p-104;
constexpr double kTwoPi = 6.283185307179586;
constexpr std::size_t kMaxSweeps = 60;
// Directions of the Gram matrix below this fraction of its largest eigenvalue are scaled as if they
// had that much variance, so a rank-deficient block does not blow up.
constexpr double kWhitenFloor = 1e-7;

// +1 or -1 by the sign bit, NaN for NaN.
double sign_of(double x) { return std::isnan(x) ? x : std::copysign(1.0, x); }

// The rotation in the plane (p, q) that zeroes a(p, q): c and s.
struct Rotation {
  double c;
  double s;
};

[[gnu::always_inline]] inline Rotation rotation_for(const std::vector<double>& a, std::size_t n, std::size_t p,
                                                    std::size_t q) {
  const double apq = a[p * n + q];
  const double theta = (a[q * n + q] - a[p * n + p]) / (apq + apq);
  // fmax(denominator, EPSILON) without the library call: the denominator is at least 1 unless it is
  // NaN, and only a NaN one is replaced by EPSILON.
  const double denominator = std::fabs(theta) + std::sqrt(theta * theta + 1.0);
  const double t = sign_of(theta) / (std::isnan(denominator) ? kEpsilon : denominator);
  const double c = 1.0 / std::sqrt(t * t + 1.0);
  return {c, t * c};
}

// Columns p and q of a, then rows p and q, then a(p, q) = a(q, p) = 0.
[[gnu::always_inline]] inline void rotate_general(std::vector<double>& a, std::size_t n, std::size_t p, std::size_t q,
                                                  Rotation r) {
  for (std::size_t k = 0; k < n; ++k) {
    const double x = a[k * n + p];
    const double y = a[k * n + q];
    a[k * n + p] = r.c * x - r.s * y;
    a[k * n + q] = r.s * x + r.c * y;
  }
  for (std::size_t k = 0; k < n; ++k) {
    const double x = a[p * n + k];
    const double y = a[q * n + k];
    a[p * n + k] = r.c * x - r.s * y;
    a[q * n + k] = r.s * x + r.c * y;
  }
  a[p * n + q] = 0.0;
  a[q * n + p] = 0.0;
}

// The same rotation of a matrix that is symmetric to the bit. Outside the (p, q) block the column
// update of entry (k, p) computes from the same bits as the row update of (p, k), so rows p and q
// are updated once and mirrored into the columns; the block takes both updates in order. Every
// value is the one the general rotation gives.
//
// Column p changes with every rotation of its sweep row, and no row but q reads it before the row
// ends: its mirror waits for `mirror_column` at the end of the sweep row, and row q takes its entry
// from row p here. Between sweep rows the matrix is symmetric to the bit.
[[gnu::always_inline]] inline void rotate_symmetric(std::vector<double>& a, std::size_t n, std::size_t p, std::size_t q,
                                                    Rotation r) {
  double* row_p = a.data() + p * n;
  double* row_q = a.data() + q * n;
  row_q[p] = row_p[q];
  // Block, column update then row update.
  const double pp = r.c * row_p[p] - r.s * row_p[q];
  const double pq = r.s * row_p[p] + r.c * row_p[q];
  const double qp = r.c * row_q[p] - r.s * row_q[q];
  const double qq = r.s * row_q[p] + r.c * row_q[q];
  const double new_pp = r.c * pp - r.s * qp;
  const double new_qq = r.s * pq + r.c * qq;
  for (std::size_t k = 0; k < n; ++k) {
    const double x = row_p[k];
    const double y = row_q[k];
    row_p[k] = r.c * x - r.s * y;
    row_q[k] = r.s * x + r.c * y;
  }
  for (std::size_t k = 0; k < n; ++k) a[k * n + q] = row_q[k];
  row_p[p] = new_pp;
  row_q[q] = new_qq;
  row_p[q] = 0.0;
  row_q[p] = 0.0;
}

// Column p of a symmetric matrix made equal to row p again.
void mirror_column(std::vector<double>& a, std::size_t n, std::size_t p) {
  const double* row_p = a.data() + p * n;
  for (std::size_t k = 0; k < n; ++k) a[k * n + p] = row_p[k];
}

// Columns p and q of V, held transposed so that they are contiguous rows.
[[gnu::always_inline]] inline void rotate_vectors(std::vector<double>& vt, std::size_t n, std::size_t p, std::size_t q,
                                                  Rotation r) {
  double* column_p = vt.data() + p * n;
  double* column_q = vt.data() + q * n;
  for (std::size_t k = 0; k < n; ++k) {
    const double x = column_p[k];
    const double y = column_q[k];
    column_p[k] = r.c * x - r.s * y;
    column_q[k] = r.s * x + r.c * y;
  }
}

// One cyclic sweep over the pairs (p, q), p < q, in row order. Built for several vector widths: the
// row updates are element-wise products and differences without contraction, so every width gives
// the same bits.
[[gnu::target_clones("avx512f", "avx2", "default")]]
void sweep_once(std::vector<double>& a, std::vector<double>& vt, std::size_t n, bool symmetric) {
  for (std::size_t p = 0; p + 1 < n; ++p) {
    for (std::size_t q = p + 1; q < n; ++q) {
      if (a[p * n + q] == 0.0) continue;
      const Rotation r = rotation_for(a, n, p, q);
      if (symmetric) {
        rotate_symmetric(a, n, p, q, r);
      } else {
        rotate_general(a, n, p, q, r);
      }
      rotate_vectors(vt, n, p, q, r);
    }
    if (symmetric) mirror_column(a, n, p);
  }
}

bool symmetric_to_the_bit(const std::vector<double>& a, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = 0; j < i; ++j) {
      if (std::bit_cast<std::uint64_t>(a[i * n + j]) != std::bit_cast<std::uint64_t>(a[j * n + i])) return false;
    }
  }
  return true;
}

double off_diagonal_mass(const std::vector<double>& a, std::size_t n) {
  double off = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = 0; j < n; ++j) {
      if (i != j) off += a[i * n + j] * a[i * n + j];
    }
  }
  return off;
}

}  // namespace

Result<EigenDecomposition> jacobi_eigen(std::vector<double> a, std::size_t n) {
  std::vector<double> vt(checked::alloc_size(n, n), 0.0);  // V transposed
  for (std::size_t i = 0; i < n; ++i) vt[i * n + i] = 1.0;
  double total = 0.0;
  for (double x : a) total += x * x;
  const double tolerance = std::fmax(total, kMinPositive) * kEpsilonSquared;
  const bool symmetric = symmetric_to_the_bit(a, n);
  for (std::size_t sweep = 0; sweep < kMaxSweeps; ++sweep) {
    if (off_diagonal_mass(a, n) <= tolerance) {
      std::vector<double> values(n);
      for (std::size_t i = 0; i < n; ++i) values[i] = a[i * n + i];
      std::vector<double> vectors(n * n);
      for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t j = 0; j < n; ++j) vectors[i * n + j] = vt[j * n + i];
      }
      return EigenDecomposition{std::move(values), std::move(vectors)};
    }
    sweep_once(a, vt, n, symmetric);
  }
  return Error::not_converged("Jacobi eigenvalue iteration", kMaxSweeps);
}

Result<tensor::Tensor> whiten(const tensor::Tensor& y) {
  TL_TRY_ASSIGN(const auto dims, y.dims2());
  const std::size_t l = dims.second;
  TL_TRY_ASSIGN(const tensor::Tensor yt, y.t());
  TL_TRY_ASSIGN(const tensor::Tensor gram, yt.matmul(y));
  TL_TRY_ASSIGN(std::vector<double> g, to_f64_rows(gram));
  TL_TRY_ASSIGN(const EigenDecomposition eigen, jacobi_eigen(std::move(g), l));
  double largest = 0.0;
  for (double lambda : eigen.values) {
    if (lambda > largest) largest = lambda;
  }
  const double floor = kWhitenFloor * largest;
  std::vector<float> w(checked::alloc_size(l, l));
  for (std::size_t k = 0; k < l; ++k) {
    for (std::size_t j = 0; j < l; ++j) {
      const double vkj = eigen.vectors[k * l + j];
      // Without a positive eigenvalue every direction is noise: W is V x 0, the zero matrix.
      const double scaled = floor > 0.0 ? (1.0 / std::sqrt(std::fmax(eigen.values[j], floor))) * vkj : vkj * 0.0;
      w[k * l + j] = checked::narrow_to_float(scaled);
    }
  }
  TL_TRY_ASSIGN(const tensor::Tensor weights, tensor::Tensor::from_vec(std::move(w), {l, l}, y.device()));
  return y.matmul(weights);
}

Result<tensor::Tensor> orthonormalize(const tensor::Tensor& y) {
  TL_TRY_ASSIGN(const tensor::Tensor once, whiten(y));
  return whiten(once);
}

Result<tensor::Tensor> gaussian_matrix(std::size_t rows, std::size_t cols, std::uint64_t seed,
                                       const tensor::Device& device) {
  const std::size_t count = checked::alloc_size(rows, cols);
  auto rng = random::SeededRng::from_seed(seed);
  std::vector<float> values(count);
  for (std::size_t i = 0; i < count; i += 2) {
    const double u1 = rng.uniform_double();
    const double u2 = rng.uniform_double();
    const double r = std::sqrt(-2.0 * std::log(std::max(u1, kMinPositive)));
    const double phi = kTwoPi * u2;
    values[i] = static_cast<float>(r * std::cos(phi));
    if (i + 1 < count) values[i + 1] = static_cast<float>(r * std::sin(phi));
  }
  return tensor::Tensor::from_vec(std::move(values), {rows, cols}, device);
}

std::vector<std::size_t> descending_order(std::span<const double> values) {
  std::vector<std::size_t> order(values.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(), [&](std::size_t i, std::size_t j) { return values[i] > values[j]; });
  return order;
}

void fix_component_signs(Array2<float>& scores, Array2<float>& components) {
  if (scores.cols() < components.rows()) throw std::logic_error("fewer score columns than components");
  for (std::size_t k = 0; k < components.rows(); ++k) {
    float best = 0.0f;
    for (float x : components.row(k)) {
      if (std::fabs(x) > std::fabs(best)) best = x;
    }
    if (!(best < 0.0f)) continue;
    for (float& x : components.row(k)) x = -x;
    for (std::size_t r = 0; r < scores.rows(); ++r) scores(r, k) = -scores(r, k);
  }
}

std::vector<float> column_variances(ArrayView2<float> scores) {
  const std::size_t rows = scores.rows();
  const std::size_t cols = scores.cols();
  std::vector<double> means(cols, 0.0);
  for (std::size_t r = 0; r < rows; ++r) {
    for (std::size_t j = 0; j < cols; ++j) means[j] += static_cast<double>(scores(r, j));
  }
  for (double& mean : means) mean /= static_cast<double>(rows);
  std::vector<double> squares(cols, 0.0);
  for (std::size_t r = 0; r < rows; ++r) {
    for (std::size_t j = 0; j < cols; ++j) {
      const double d = static_cast<double>(scores(r, j)) - means[j];
      squares[j] += d * d;
    }
  }
  std::vector<float> out(cols);
  for (std::size_t j = 0; j < cols; ++j) out[j] = checked::narrow_to_float(squares[j] / static_cast<double>(rows));
  return out;
}

Result<std::vector<double>> to_f64_rows(const tensor::Tensor& t) {
  TL_TRY(t.dims2());
  TL_TRY_ASSIGN(const std::vector<float> values, t.to_vec());
  return std::vector<double>(values.begin(), values.end());
}

Result<Array2<float>> to_array2(const tensor::Tensor& t) {
  TL_TRY_ASSIGN(const auto dims, t.dims2());
  const auto [rows, cols] = dims;
  TL_TRY_ASSIGN(std::vector<float> values, t.to_vec());
  const auto expected = checked::checked_mul<std::size_t>(rows, cols);
  if (!expected || *expected != values.size()) {
    return Error::shape(std::to_string(rows) + "x" + std::to_string(cols), "a mismatched buffer");
  }
  return Array2<float>(std::move(values), rows, cols);
}

}  // namespace tessaloom_core::pca

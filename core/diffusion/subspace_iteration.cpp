// Block subspace iteration for the leading eigenpairs of a symmetric operator T.
//
// The block Q (n x b, b = n_comps + 24, or n when that is smaller) starts orthonormal and is carried
// through Z = T Q, Q <- orthonormalize(Z). The Ritz values, eigenvalues of the small projection
// H = Q^T T Q, approach the leading eigenvalues at the rate |l_{b+1} / l_j| per product; the 24 extra
// columns buy that gap. The iteration stops when the n_comps Ritz values of largest magnitude move by
// less than 1e-6 between two products, and returns Q times their Ritz vectors.
//
// Orthonormalising whitens twice through the eigen-decomposition of the Gram matrix G = Y^T Y:
// Y V diag(1 / sqrt(l)), directions with l at or below 1e-7 of the largest becoming zero columns.
// The b x b problems are solved by cyclic Jacobi in 64 bits on the host.
//
// Products over cells run on the pool in fixed chunks of rows. The b x b sums (the Gram matrices and
// the projection H) are accumulated in 64 bits within a chunk and combined in chunk order before they
// are rounded to 32 bits: accumulated in 32 bits the Ritz values jitter by more than the 1e-6 test on
// large graphs and the iteration never settles. Nothing depends on the pool's size.
#include "core/diffusion/subspace_iteration.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "core/base/blas.hpp"
#include "core/base/checked.hpp"
#include "core/base/parallel.hpp"
#include "core/base/random.hpp"
#include "core/diffusion/sparse_operator.hpp"
#include "core/pca/linalg.hpp"

namespace tessaloom_core::diffusion {

namespace {

constexpr std::size_t kExtraColumns = 24;
constexpr std::size_t kMaxIterations = 1000;
constexpr double kConvergence = 1e-6;
constexpr double kWhitenCutoff = 1e-7;
constexpr std::size_t kRowChunk = 2048;
// Seed of the generator whose key fills the start block: any fixed value, the same on every call.
constexpr std::uint64_t kStartBlockSeed = 0x5eed0f0d1ff05100ull;

// a^T b (va x vb, 32-bit) of two blocks with the same rows: per chunk of rows a 64-bit product of
// the widened values, the chunks' sums added in chunk order, then rounded once.
std::vector<float> cross_products(const Array2<float>& a, const Array2<float>& b) {
  const std::size_t n = a.rows();
  const std::size_t va = a.cols();
  const std::size_t vb = b.cols();
  const std::size_t square = checked::alloc_size(va, vb);
  const auto chunks = parallel::chunks(n, kRowChunk);
  std::vector<double> partial(checked::alloc_size(chunks.size(), square));
  const bool same = &a == &b;
  parallel::for_each_index(chunks.size(), [&](std::size_t c) {
    const std::size_t begin = chunks[c].begin;
    const std::size_t rows = chunks[c].size();
    std::vector<double> wide_a(a.data() + begin * va, a.data() + (begin + rows) * va);
    std::vector<double> wide_b;
    if (!same) wide_b.assign(b.data() + begin * vb, b.data() + (begin + rows) * vb);
    const double* right = same ? wide_a.data() : wide_b.data();
    blas::dgemm(blas::Op::Transpose, blas::Op::None, va, vb, rows, 1.0, wide_a.data(), va, right, vb, 0.0,
                partial.data() + c * square, vb);
  });
  std::vector<double> total(square, 0.0);
  for (std::size_t c = 0; c < chunks.size(); ++c) {
    const double* part = partial.data() + c * square;
    for (std::size_t k = 0; k < square; ++k) total[k] += part[k];
  }
  std::vector<float> result(square);
  for (std::size_t k = 0; k < square; ++k) result[k] = checked::narrow_to_float(total[k]);
  return result;
}

// y (n x v) times the small matrix w (v x k, row-major), rows in fixed chunks.
Array2<float> times_small(const Array2<float>& y, const std::vector<float>& w, std::size_t k) {
  const std::size_t n = y.rows();
  const std::size_t v = y.cols();
  Array2<float> result(n, k);
  if (k == 0 || n == 0) return result;
  const auto chunks = parallel::chunks(n, kRowChunk);
  parallel::for_each_index(chunks.size(), [&](std::size_t c) {
    const std::size_t begin = chunks[c].begin;
    if (v == 0) {
      std::fill(result.data() + begin * k, result.data() + chunks[c].end * k, 0.0f);
      return;
    }
    blas::sgemm(blas::Op::None, blas::Op::None, chunks[c].size(), k, v, 1.0f, y.data() + begin * v, v, w.data(), k,
                0.0f, result.data() + begin * k, k);
  });
  return result;
}

}  // namespace

Array2<float> start_block(std::size_t n, std::size_t b) {
  Array2<float> block(n, b);
  auto rng = random::SeededRng::from_seed(kStartBlockSeed);
  for (float& entry : block.flat()) {
    const float u = static_cast<float>(rng.next_u32() >> 8) * 0x1.0p-24f;
    entry = 2.0f * u - 1.0f;
  }
  return block;
}

std::vector<double> symmetrised(std::span<const float> h, std::size_t c) {
  std::vector<double> s(checked::alloc_size(c, c));
  for (std::size_t i = 0; i < c; ++i) {
    for (std::size_t j = 0; j < c; ++j) {
      s[i * c + j] = (static_cast<double>(h[i * c + j]) + static_cast<double>(h[j * c + i])) * 0.5;
    }
  }
  return s;
}

Result<Array2<float>> whiten(const Array2<float>& y) {
  const std::size_t v = y.cols();
  const std::vector<float> gram = cross_products(y, y);
  TL_TRY_ASSIGN(const pca::EigenDecomposition eigen, pca::jacobi_eigen(symmetrised(gram, v), v));
  double largest = 0.0;
  for (double value : eigen.values) {
    if (value > largest) largest = value;  // NaN never compares greater
  }
  const double cutoff = kWhitenCutoff * largest;
  std::vector<double> scale(v);
  for (std::size_t j = 0; j < v; ++j) {
    const double value = eigen.values[j];
    scale[j] = value > cutoff ? 1.0 / std::sqrt(value) : 0.0;
  }
  std::vector<float> w(checked::alloc_size(v, v));
  for (std::size_t i = 0; i < v; ++i) {
    for (std::size_t j = 0; j < v; ++j) w[i * v + j] = checked::narrow_to_float(scale[j] * eigen.vectors[i * v + j]);
  }
  return times_small(y, w, v);
}

Result<Array2<float>> orthonormalize(const Array2<float>& y) {
  TL_TRY_ASSIGN(const Array2<float> once, whiten(y));
  return whiten(once);
}

std::vector<float> ritz_basis(std::span<const double> vectors, std::size_t c, std::span<const std::size_t> order,
                              std::size_t k) {
  std::vector<float> basis(checked::alloc_size(c, k));
  for (std::size_t i = 0; i < c; ++i) {
    for (std::size_t j = 0; j < k; ++j) basis[i * k + j] = checked::narrow_to_float(vectors[i * c + order[j]]);
  }
  return basis;
}

std::vector<std::size_t> leading_by_magnitude(std::span<const double> values, std::size_t k) {
  // NaN sorts last in both passes, so the comparisons stay a strict weak order.
  const auto key = [](double x) { return std::isnan(x) ? -INFINITY : x; };
  std::vector<std::size_t> order(values.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t p, std::size_t q) { return key(std::fabs(values[p])) > key(std::fabs(values[q])); });
  order.resize(std::min(k, order.size()));
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t p, std::size_t q) { return key(values[p]) > key(values[q]); });
  return order;
}

void fix_component_signs(Array2<float>& columns) {
  for (std::size_t j = 0; j < columns.cols(); ++j) {
    float kept = 0.0f;
    float largest = 0.0f;
    for (std::size_t i = 0; i < columns.rows(); ++i) {
      const float magnitude = std::fabs(columns(i, j));
      if (magnitude > largest) {
        largest = magnitude;
        kept = columns(i, j);
      }
    }
    if (kept < 0.0f) {
      for (std::size_t i = 0; i < columns.rows(); ++i) columns(i, j) = -columns(i, j);
    }
  }
}

Result<DiffusionMap> leading_eigen(const SparseOperator& op, std::size_t n_comps) {
  const std::size_t n = op.n();
  const std::size_t b = std::min(n, n_comps + kExtraColumns);
  const std::size_t c = std::min(n_comps, b);
  TL_TRY_ASSIGN(Array2<float> basis, orthonormalize(start_block(n, b)));
  Array2<float> product(n, b);
  std::vector<double> previous;
  for (std::size_t iteration = 1; iteration <= kMaxIterations; ++iteration) {
    op.multiply(basis, product);
    const std::vector<float> projection = cross_products(basis, product);
    TL_TRY_ASSIGN(const pca::EigenDecomposition eigen, pca::jacobi_eigen(symmetrised(projection, b), b));
    const std::vector<std::size_t> order = leading_by_magnitude(eigen.values, c);
    std::vector<double> selected(c);
    for (std::size_t j = 0; j < c; ++j) selected[j] = eigen.values[order[j]];
    if (iteration >= 2) {
      bool converged = true;
      for (std::size_t j = 0; j < c; ++j) {
        // A NaN difference fails the test.
        if (!(std::fabs(previous[j] - selected[j]) < kConvergence)) converged = false;
      }
      if (converged) {
        Array2<float> embedding = times_small(basis, ritz_basis(eigen.vectors, b, order, c), c);
        fix_component_signs(embedding);
        std::vector<float> eigenvalues(c);
        for (std::size_t j = 0; j < c; ++j) eigenvalues[j] = checked::narrow_to_float(selected[j]);
        return DiffusionMap{std::move(embedding), std::move(eigenvalues)};
      }
    }
    TL_TRY_ASSIGN(basis, orthonormalize(product));
    previous = std::move(selected);
  }
  return Error::not_converged("diffusion map subspace iteration", kMaxIterations);
}

}  // namespace tessaloom_core::diffusion

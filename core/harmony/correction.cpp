// Harmony's correction step: per cluster, the ridge regression of the input embedding on the batch
// indicators with the cells weighted by their assignments, and the removal of the fitted batch
// effects.
//
// With S[k][b] = sum over the cells of batch b of r_ik [z_i, 1] (the last entry the mass N_kb), the
// normal equations of cluster k are A w = F with q = B + 1 unknowns per dimension (intercept first):
// A[0][0] = N_k, A[0][b+1] = A[b+1][0] = N_kb, A[b+1][b+1] = N_kb + lambda, F[0] = sum_b S[k][b],
// F[b+1] = S[k][b].
#include <cmath>

#include "core/base/blas.hpp"
#include "core/base/checked.hpp"
#include "core/base/format.hpp"
#include "core/base/parallel.hpp"
#include "core/harmony/harmony.hpp"

namespace tessaloom_core::harmony {

namespace {

// Cells per task of the sums S: fixed, so the sums do not depend on the pool.
constexpr std::size_t kSumChunk = 4096;
// Relative to the largest magnitude of its column, a pivot at or below this is taken for zero.
constexpr double kPivotFraction = 1e-12;

// out = z - sum over clusters, in order, of r_ik W_k[b] (32 bits); `coefficients` holds W_k[b] for
// k = 0.. consecutively.
[[gnu::target_clones("avx512f", "avx2", "default")]]
void correct_cell(float* __restrict out, const float* __restrict z, const float* __restrict r,
                  const float* __restrict coefficients, std::size_t k, std::size_t d) {
  for (std::size_t j = 0; j < d; ++j) out[j] = z[j];
  for (std::size_t c = 0; c < k; ++c) {
    const float x = r[c];
    const float* w = coefficients + c * d;
    for (std::size_t j = 0; j < d; ++j) out[j] = out[j] - x * w[j];
  }
}

}  // namespace

Result<std::vector<double>> invert_ridge(std::span<const double> a, std::size_t q) {
  std::vector<double> m(a.begin(), a.end());
  std::vector<double> inverse(q * q, 0.0);
  for (std::size_t i = 0; i < q; ++i) inverse[i * q + i] = 1.0;
  for (std::size_t c = 0; c < q; ++c) {
    double column_scale = 0.0;
    for (std::size_t r = 0; r < q; ++r) column_scale = std::fmax(column_scale, std::abs(a[r * q + c]));
    std::size_t pivot_row = c;
    double best = std::abs(m[c * q + c]);
    for (std::size_t r = c + 1; r < q; ++r) {
      if (std::abs(m[r * q + c]) > best) {
        best = std::abs(m[r * q + c]);
        pivot_row = r;
      }
    }
    if (best <= kPivotFraction * column_scale) {
      return Error::invalid_parameter("harmony ridge", "a solvable system", format::float_text(m[pivot_row * q + c]));
    }
    if (pivot_row != c) {
      for (std::size_t j = 0; j < q; ++j) {
        std::swap(m[c * q + j], m[pivot_row * q + j]);
        std::swap(inverse[c * q + j], inverse[pivot_row * q + j]);
      }
    }
    const double pivot = m[c * q + c];
    for (std::size_t j = 0; j < q; ++j) {
      m[c * q + j] /= pivot;
      inverse[c * q + j] /= pivot;
    }
    for (std::size_t r = 0; r < q; ++r) {
      if (r == c) continue;
      const double f = m[r * q + c];
      for (std::size_t j = 0; j < q; ++j) {
        m[r * q + j] -= f * m[c * q + j];
        inverse[r * q + j] -= f * inverse[c * q + j];
      }
    }
  }
  return inverse;
}

Status ridge_correction(ArrayView2<float> input, ArrayView2<float> assignments, std::span<const std::uint32_t> labels,
                        std::size_t n_batches, const HarmonyParams& params, Array2<float>& corrected) {
  const std::size_t n = input.rows();
  const std::size_t d = input.cols();
  const std::size_t k = assignments.cols();
  const std::size_t width = d + 1;                                      // d sums and the mass
  const std::size_t per_cluster = checked::alloc_size(n_batches, width);  // S[k] is B x (d + 1)
  const std::size_t per_chunk = checked::alloc_size(k, per_cluster);

  // 1. S over fixed chunks of cells, added in chunk order: per chunk and batch, the product of the
  // batch's assignments and [z, 1], widened to 64 bits (so every product is exact).
  const std::vector<parallel::Range> chunks = parallel::chunks(n, kSumChunk);
  std::vector<double> partial(checked::alloc_size(chunks.size(), per_chunk), 0.0);
  parallel::for_each_index(chunks.size(), [&](std::size_t t) {
    const std::size_t length = chunks[t].size();
    std::vector<double> r(length * k);
    std::vector<double> z(length * width);
    for (std::size_t b = 0; b < n_batches; ++b) {
      std::size_t m = 0;
      for (std::size_t i = chunks[t].begin; i < chunks[t].end; ++i) {
        if (labels[i] != b) continue;
        std::copy_n(assignments.row(i).data(), k, r.data() + m * k);
        std::copy_n(input.row(i).data(), d, z.data() + m * width);
        z[m * width + d] = 1.0;
        ++m;
      }
      if (m == 0) continue;
      blas::dgemm(blas::Op::Transpose, blas::Op::None, k, width, m, 1.0, r.data(), k, z.data(), width, 0.0,
                  partial.data() + t * per_chunk + b * width, per_cluster);
    }
  });
  std::vector<double> sums(per_chunk, 0.0);
  for (std::size_t t = 0; t < chunks.size(); ++t) {
    const double* part = partial.data() + t * per_chunk;
    for (std::size_t e = 0; e < per_chunk; ++e) sums[e] += part[e];
  }
  partial = {};

  // 2. Per cluster, the ridge system and its batch coefficients, kept per batch: coefficients[b]
  // holds W_k[b] for k = 0.. consecutively (K x d).
  const std::size_t q = n_batches + 1;
  const std::size_t system_size = checked::alloc_size(q, q);
  Array2<float> coefficients(n_batches, checked::alloc_size(k, d));
  std::vector<std::optional<Error>> failures(k);
  parallel::for_ranges(k, 1, [&](std::size_t begin, std::size_t end) {
    std::vector<double> a(system_size);
    std::vector<double> f(q * d);
    std::vector<double> w(q * d);
    for (std::size_t c = begin; c < end; ++c) {
      const double* s = sums.data() + c * per_cluster;
      double mass = 0.0;
      for (std::size_t b = 0; b < n_batches; ++b) mass += s[b * width + d];
      // A cluster without mass has nothing to correct (and no solvable system).
      if (mass == 0.0) continue;
      std::fill(a.begin(), a.end(), 0.0);
      std::fill(f.begin(), f.end(), 0.0);
      for (std::size_t b = 0; b < n_batches; ++b) {
        const double batch_mass = s[b * width + d];
        const double lambda =
            params.lambda ? static_cast<double>(*params.lambda) : static_cast<double>(params.alpha) * batch_mass;
        a[0] += batch_mass;
        a[b + 1] = batch_mass;
        a[(b + 1) * q] = batch_mass;
        a[(b + 1) * q + b + 1] = batch_mass + lambda;
        for (std::size_t j = 0; j < d; ++j) {
          f[j] += s[b * width + j];
          f[(b + 1) * d + j] = s[b * width + j];
        }
      }
      for (std::size_t b = 1; b < q; ++b) {
        if (a[b * q + b] <= 0.0) a[b * q + b] = 1.0;  // a NaN diagonal stays
      }
      auto inverse = invert_ridge(a, q);
      if (!inverse) {
        failures[c] = std::move(inverse).error();
        continue;
      }
      blas::dgemm(blas::Op::None, blas::Op::None, q, d, q, 1.0, inverse.value().data(), q, f.data(), d, 0.0, w.data(),
                  d);
      for (std::size_t b = 0; b < n_batches; ++b) {
        // Every batch is in the system; the cutoff only decides whose coefficients are used (a NaN
        // mass passes).
        const double batch_mass = s[b * width + d];
        if (batch_mass < mass * static_cast<double>(params.batch_prop_cutoff)) continue;
        float* target = coefficients.row(b).data() + c * d;
        for (std::size_t j = 0; j < d; ++j) target[j] = static_cast<float>(w[(b + 1) * d + j]);
      }
    }
  });
  for (std::optional<Error>& failure : failures) {
    if (failure) return std::move(*failure);
  }

  // 3. Every cell corrected by its batch's coefficients, weighted by its assignments.
  ensure_shape(corrected, n, d);
  parallel::for_ranges(n, std::max<std::size_t>(1, 4096 / std::max<std::size_t>(k, 1)),
                       [&](std::size_t begin, std::size_t end) {
                         for (std::size_t i = begin; i < end; ++i) {
                           correct_cell(corrected.row(i).data(), input.row(i).data(), assignments.row(i).data(),
                                        coefficients.row(labels[i]).data(), k, d);
                         }
                       });
  return {};
}

}  // namespace tessaloom_core::harmony

// Perplexity calibration: for each cell i, the precision beta_i of a Gaussian kernel over its squared
// distances d_j such that the conditional distribution p_j = exp(-beta_i d_j) / Z has entropy
// H = ln Z + beta_i sum_j p_j d_j equal to ln(perplexity). Beta starts at 1 and is doubled or
// halved until the target is bracketed, then bisected; a row stops when |H - H*| <= 1e-5 or after
// 100 evaluations, and keeps the probabilities of its last evaluation.
//
// The exact formulation calibrates every row against all other cells in 32-bit floats; the FFT
// formulation calibrates each cell's k neighbours in 64-bit floats.
#pragma once

#include <cmath>
#include <cstddef>
#include <limits>
#include <span>
#include <vector>

#include "core/base/array.hpp"

namespace tessaloom_core::tsne {

// Where the normaliser Z is raised: below `threshold` it becomes `value`.
template <class Real>
struct NormaliserFloor {
  Real threshold;
  Real value;
};

inline constexpr std::size_t kCalibrationEvaluations = 100;

// Calibrates one row: `squared` holds the squared distances, `self` the position of the cell itself
// (whose probability is 0) or `squared.size()` when it is not among them; the probabilities go to
// `out` (same length). Sums run in ascending position in Real arithmetic.
template <class Real>
void calibrate_row(std::span<const Real> squared, std::size_t self, Real target_entropy, NormaliserFloor<Real> floor,
                   std::span<Real> out) {
  const Real tolerance = static_cast<Real>(1e-5f);
  const Real infinity = std::numeric_limits<Real>::infinity();
  Real beta = 1, lo = -infinity, hi = infinity;
  const std::size_t count = squared.size();
  for (std::size_t evaluation = 1;; ++evaluation) {
    Real z = 0;
    for (std::size_t j = 0; j < count; ++j) {
      const Real p = j == self ? Real{0} : std::exp(-squared[j] * beta);
      out[j] = p;
      z += p;
    }
    if (z < floor.threshold) z = floor.value;
    Real weighted = 0;
    for (std::size_t j = 0; j < count; ++j) {
      out[j] /= z;
      weighted += out[j] * squared[j];
    }
    const Real entropy = std::log(z) + beta * weighted;
    const Real excess = entropy - target_entropy;
    if (std::abs(excess) <= tolerance || evaluation == kCalibrationEvaluations) return;
    if (excess > 0) {
      lo = beta;
      beta = hi == infinity ? beta * 2 : (beta + hi) / 2;
    } else {
      hi = beta;
      beta = lo == -infinity ? beta / 2 : (beta + lo) / 2;
    }
  }
}

// Row-conditional probabilities of every cell against all others (n x n, row-major, zero diagonal,
// each row summing to 1), from the squared Euclidean distances of the column-centred embedding
// expanded as (|x_i|^2 + |x_j|^2) - 2 x_i.x_j and clamped at 0. Rows in blocks on the pool; only
// one block of distances exists at a time.
std::vector<float> conditional_affinities(ArrayView2<float> embedding, float perplexity);

// The same from a given n x n matrix of squared distances (row i against every cell, the diagonal
// skipped).
std::vector<float> conditional_affinities_from_distances(std::span<const float> distances, std::size_t n,
                                                         float perplexity);

// Turns row-conditional probabilities into joint ones in place: P_ij = (C_ij + C_ji) / (n + n).
void joint_probabilities(std::span<float> conditional, std::size_t n);

}  // namespace tessaloom_core::tsne

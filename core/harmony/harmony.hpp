// Harmony integration of an embedding across batches.
//
// Outer iterations alternate the soft clustering of core/harmony/clustering.hpp with a linear
// correction: per cluster k, a ridge regression of the input embedding on an intercept and the batch
// indicators, with every cell weighted by its assignment r_ik and a penalty lambda on each batch
// coefficient (alpha times the batch's mass in the cluster unless lambda is given). The fitted batch
// coefficients W_k[b] are then removed from every cell of batch b in proportion to its assignment:
// z_corr_i = z_i - sum_k r_ik W_k[b_i]. The loop ends when the objective's relative change falls
// below epsilon_harmony or after max_iter_harmony rounds; the objective after each round forms the
// convergence curve.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "core/base/array.hpp"
#include "core/base/error.hpp"
#include "core/harmony/clustering.hpp"

namespace tessaloom_core::harmony {

struct HarmonyResult {
  Array2<float> corrected;   // n x d
  std::vector<float> curve;  // the objective after each outer iteration
};

// Checks, in order: one label per row; fewer than 2 batches give the copy and an empty curve; every
// label below n_batches; theta, sigma, lambda (when given), alpha and batch_prop_cutoff finite; sigma
// greater than 0; an embedding without rows or columns gives the copy and an empty curve. n_clusters 0
// counts as 1. A finite embedding whose correction or objective overflows to a non-finite value, or
// whose every assignment away from a centroid underflows to 0 (a sigma too small for the distances), is
// NotConverged, never returned.
Result<HarmonyResult> harmony_integrate(ArrayView2<float> embedding, std::span<const std::uint32_t> labels,
                                        std::uint64_t n_batches, const HarmonyParams& params);

// The corrected embedding from the input embedding and the assignments (labels below n_batches),
// written into `corrected`; on failure `corrected` is unchanged.
// A cluster without mass is skipped; a ridge system that cannot be solved is InvalidParameter
// ("harmony ridge", "a solvable system", the rejected pivot).
Status ridge_correction(ArrayView2<float> input, ArrayView2<float> assignments, std::span<const std::uint32_t> labels,
                        std::size_t n_batches, const HarmonyParams& params, Array2<float>& corrected);

// The inverse of a q x q matrix (row-major, 64 bits) by Gauss-Jordan elimination with partial
// pivoting. A pivot whose magnitude is at most 1e-12 times the largest magnitude in its column of
// the matrix is rejected (a NaN pivot is not).
Result<std::vector<double>> invert_ridge(std::span<const double> a, std::size_t q);

}  // namespace tessaloom_core::harmony

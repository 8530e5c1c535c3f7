// Harmony's clustering rounds: the first clustering from the seeded centres, and the iterations that
// re-estimate the centroids from the assignments and update the assignments until the objective
// settles.
#include <algorithm>
#include <cmath>
#include <limits>

#include "core/base/blas.hpp"
#include "core/harmony/clustering.hpp"

namespace tessaloom_core::harmony {

namespace {

// Distances and affinities of unit rows z to the unit columns y.
void set_distances(ArrayView2<float> z, ArrayView2<float> y, float sigma, ClusteringState& state) {
  distance_matrix(z, y, state.distances);
  affinities_of(state.distances.view(), sigma, state.affinities);
}

}  // namespace

ClusteringState initial_clustering(ArrayView2<float> z, const BatchDesign& batches, const HarmonyParams& params) {
  const std::size_t k = params.n_clusters;
  const Array2<float> centres = kmeans_centroids(z, k, params.seed);
  Array2<float> y(z.cols(), k);
  for (std::size_t c = 0; c < k; ++c) {
    for (std::size_t j = 0; j < z.cols(); ++j) y(j, c) = centres(c, j);
  }
  normalise_columns_inplace(y);

  ClusteringState state;
  set_distances(z, y.view(), params.sigma, state);
  state.assignments = softmax_over_clusters(state.affinities.view());
  state.observed = batch_counts(state.assignments.view(), batches.labels, batches.n_batches());
  // Column sums of R, row by row in cell order; E = T p.
  std::vector<float> totals(k, 0.0f);
  for (std::size_t i = 0; i < z.rows(); ++i) {
    const float* row = state.assignments.row(i).data();
    for (std::size_t c = 0; c < k; ++c) totals[c] += row[c];
  }
  state.expected = Array2<float>(k, batches.n_batches());
  for (std::size_t c = 0; c < k; ++c) {
    for (std::size_t b = 0; b < batches.n_batches(); ++b) state.expected(c, b) = totals[c] * batches.proportions[b];
  }
  return state;
}

void iterate_clustering(ArrayView2<float> z, const BatchDesign& batches, const HarmonyParams& params,
                        SplitMix64& stream, ClusteringState& state) {
  const std::size_t n_blocks = block_count(params.block_size);
  const std::size_t d = z.cols();
  const std::size_t k = state.assignments.cols();
  float previous = std::numeric_limits<float>::infinity();
  Array2<float> y;
  for (std::size_t iteration = 1; iteration <= params.max_iter_kmeans; ++iteration) {
    // Y = Z^T R, then unit columns.
    ensure_shape(y, d, k);
    blas::sgemm_tiled(blas::Op::Transpose, blas::Op::None, d, k, z.rows(), z.data(), std::max<std::size_t>(d, 1),
                      state.assignments.data(), std::max<std::size_t>(k, 1), y.data());
    normalise_columns_inplace(y);
    set_distances(z, y.view(), params.sigma, state);
    update_r(state, batches, n_blocks, stream);
    const float objective = kmeans_objective(state, batches, params.sigma);
    // On the first pass previous is inf and the change NaN, which does not stop the loop.
    const float change = std::abs(previous - objective) / std::fmax(std::abs(previous), 1e-9f);
    previous = objective;
    if (change < params.epsilon_kmeans) break;
  }
}

}  // namespace tessaloom_core::harmony

// Harmony's soft clustering of an embedding with a batch-diversity penalty.
//
// Rows z_i of the embedding are scaled to unit length; clusters are unit centroids y_k, and the
// cosine distance d_ik = 2 (1 - z_i . y_k). Assignments are soft: r_ik proportional to
// exp(-d_ik / sigma) times a penalty ((E_kb + 1) / (O_kb + 1))^theta for the cell's batch b, where O
// is the mass of batch b observed in cluster k and E the mass expected from the batch's share of all
// cells, so clusters that hold too much of one batch repel its cells. The penalty is updated in
// shuffled blocks of cells (O and E kept current by removing and re-adding each block's mass), and
// centroids are re-estimated from the assignments until the objective
//   sum r d + sigma sum r ln r + sigma sum r theta ln((O + 1) / (E + 1))
// settles. The first centroids come from k-means++ seeding and ten Lloyd rounds.
//
// Everything is single precision on host arrays. The two matrix products of an iteration are tiled
// BLAS calls; every sum over cells runs over fixed chunks of cells whose partial results are added in
// chunk order, so no result depends on the size of the pool.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/base/array.hpp"
#include "core/base/error.hpp"
#include "core/base/random.hpp"

namespace tessaloom_core::harmony {

// The parameters of an integration; the binding fills every field Python can set.
struct HarmonyParams {
  std::optional<float> lambda;  // ridge penalty of every batch; none: alpha times the batch's mass in the cluster
  std::size_t n_clusters = 1;  // K, at least 1
  std::size_t max_iter_harmony = 10;  // outer iterations (clustering and correction), at most
  std::size_t max_iter_kmeans = 20;  // clustering iterations per outer iteration, at most
  std::uint64_t seed = 0;  // of the seeding and of the shuffles
  float theta = 2.0f;  // weight of the diversity penalty, every batch alike
  float sigma = 0.1f;  // softness of the assignments (a distance scale), greater than 0
  float alpha = 0.2f;  // ridge penalty per unit of a batch's mass when lambda is none
  float batch_prop_cutoff = 1e-5f;  // a batch under this share of a cluster's mass is not corrected by it; finite
  float epsilon_kmeans = 0.001f;  // relative change of the objective that ends the clustering iterations
  float epsilon_harmony = 0.01f;  // relative change of the objective that ends the outer iterations
  float block_size = 0.05f;  // share of the cells whose assignments are updated at once
};

// A SplitMix64 stream made from x: the state starts at x + gamma, and each draw adds gamma and
// returns the finaliser of the new state.
class SplitMix64 {
 public:
  explicit SplitMix64(std::uint64_t x) : state_(x + random::kGoldenGamma) {}
  std::uint64_t next() {
    state_ += random::kGoldenGamma;
    return random::mix64(state_);
  }
  // A uniform float in [0, 1) from the top 24 bits of a draw.
  float next_unit() { return static_cast<float>(next() >> 40) * 0x1.0p-24f; }

 private:
  std::uint64_t state_;
};

// The clustering state, rewritten in place by the iterations.
struct ClusteringState {
  Array2<float> distances;  // D, n x K
  Array2<float> affinities;  // exp(-D / sigma), made with D
  Array2<float> assignments;  // R, n x K: rows sum to 1 (or are all zero when every term underflows)
  Array2<float> expected;  // E, K x B
  Array2<float> observed;  // O, K x B
};

// The constant inputs of the clustering: the labels, batch shares and diversity weights.
struct BatchDesign {
  std::span<const std::uint32_t> labels;  // per cell, below n_batches
  std::vector<float> proportions;  // p, per batch
  std::vector<float> theta;  // per batch
  std::size_t n_batches() const { return proportions.size(); }
};

// Gives `a` the shape rows x cols, keeping its storage when it has that shape already: the arrays of
// the clustering are rewritten every iteration, and fresh ones would cost their page faults again.
void ensure_shape(Array2<float>& a, std::size_t rows, std::size_t cols);
// An owned copy of a host array.
Array2<float> copy_of(ArrayView2<float> a);

// Each row divided by max(its Euclidean length, 1e-30), into `out`; rows in parallel.
void l2_normalise_rows(ArrayView2<float> z, Array2<float>& out);
// Each column of a d x K array divided by max(its Euclidean length, 1e-30).
void normalise_columns_inplace(Array2<float>& y);

// D = 2 (1 - Z Y) for unit rows Z (n x d) and unit columns Y (d x K), into `out`.
void distance_matrix(ArrayView2<float> z, ArrayView2<float> y, Array2<float>& out);

// The K x d centres after k-means++ seeding (SplitMix64 stream of seed ^ 0x9E3779B9) and exactly ten
// Lloyd rounds. z must have at least one row.
Array2<float> kmeans_centroids(ArrayView2<float> z, std::size_t n_clusters, std::uint64_t seed);

// exp(-D / sigma), element-wise, into `out`.
void affinities_of(ArrayView2<float> distances, float sigma, Array2<float>& out);
// R from the affinities: each row divided by max(its sum, 1e-30).
Array2<float> softmax_over_clusters(ArrayView2<float> affinities);
// O (K x B): the assignments of each batch's cells summed per cluster.
Array2<float> batch_counts(ArrayView2<float> assignments, std::span<const std::uint32_t> labels, std::size_t n_batches);

// One pass of penalised block updates over all cells in a fresh shuffled order; rewrites R, E and O.
void update_r(ClusteringState& state, const BatchDesign& batches, std::size_t n_blocks, SplitMix64& stream);
// The objective from R, D, E and O.
float kmeans_objective(const ClusteringState& state, const BatchDesign& batches, float sigma);

// Seeding, the first distances and assignments, and the masses O and E.
ClusteringState initial_clustering(ArrayView2<float> z, const BatchDesign& batches, const HarmonyParams& params);
// Centroids from the assignments, distances, block updates and the objective, repeated until the
// objective settles (at most max_iter_kmeans times).
void iterate_clustering(ArrayView2<float> z, const BatchDesign& batches, const HarmonyParams& params,
                        SplitMix64& stream, ClusteringState& state);

// Blocks per pass of update_r: max(ceil(1 / block_size), 1), the quotient in 32 bits.
std::size_t block_count(float block_size);

}  // namespace tessaloom_core::harmony

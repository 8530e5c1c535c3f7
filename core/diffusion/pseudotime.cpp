/*
 * Validates the map and the arguments, turns the first n_dcs eigenvalues into axis weights,
 * measures each cell's weighted Euclidean distance from the root row of the embedding, then
 * divides all distances by the largest, so the root gets 0.
 */
#include "core/diffusion/pseudotime.hpp"

#include <cmath>
#include <string>

#include "core/base/checked.hpp"

namespace tessaloom_core::diffusion {

namespace {

constexpr float kWeightLimit = 0.9994f;  // from here on l / (1 - l) is replaced by 1

}  // namespace

Result<std::vector<float>> dpt(const DiffusionMap& map, std::size_t root, std::size_t n_dcs) {
  const std::size_t n = map.embedding.rows();
  const std::size_t k = map.embedding.cols();
  const std::size_t g = map.eigenvalues.size();
  if (g != k) return Error::shape(std::to_string(k) + " eigenvalues", std::to_string(g));
  if (root >= n) {
    return Error::invalid_parameter("root", "below the number of cells",
                                    std::to_string(root) + " of " + std::to_string(n));
  }
  if (n_dcs < 1) return Error::invalid_parameter("n_dcs", "at least 1", "0");
  if (n_dcs > g) {
    return Error::invalid_parameter("n_dcs", "at most the number of diffusion components computed",
                                    std::to_string(n_dcs) + " of " + std::to_string(g));
  }
  std::vector<float> weights(n_dcs);
  for (std::size_t j = 0; j < n_dcs; ++j) {
    const float lambda = map.eigenvalues[j];
    // For example l = 0.5 gives 1 and l = 0.9 gives 9, while any l at or above the limit gives 1.
    weights[j] = lambda < kWeightLimit ? lambda / (1.0f - lambda) : 1.0f;
  }
  std::vector<float> distances(n);
  const auto origin = map.embedding.row(root);
  for (std::size_t i = 0; i < n; ++i) {
    const auto cell = map.embedding.row(i);
    double sum = 0.0;
    for (std::size_t j = 0; j < n_dcs; ++j) {
      // The weighted difference is formed in 32 bits and then widened; the squares are summed in
      // 64 bits and only the root is narrowed.
      const double e = weights[j] * (origin[j] - cell[j]);
      sum += e * e;
    }
    distances[i] = checked::narrow_to_float(std::sqrt(sum));
  }
  float largest = 0.0f;
  for (float d : distances) {
    if (d > largest) largest = d;  // NaN never compares greater
  }
  // When every distance is 0 or NaN, largest stays 0 and the distances are returned unscaled.
  if (largest > 0.0f) {
    for (float& d : distances) d = d / largest;
  }
  return distances;
}

}  // namespace tessaloom_core::diffusion

// The CPU engine of FFT-accelerated t-SNE: every iteration's repulsion by grid interpolation and FFT
// convolution, the attraction over the sparse affinities, and the gain and momentum update, as
// loops on the process-wide pool.
//
// For a given layout the placement, charges, potentials and attractive forces do not depend on the
// pool; the 64-bit sums (Z, the KL divergence and the gradient norm) are added in fixed chunks, so
// they do not either.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <vector>

#include "core/tsne/fft_interfaces.hpp"

namespace tessaloom_core::tsne {

class CpuAttraction final : public Attraction {
 public:
  AttractionResult compute(std::span<const float> layout, const SparseAffinities& affinities, bool compute_kl,
                           float exaggeration, double z) const override;
};

// The repulsive force of every cell (2n values), sum_j q_ij^2 Z (y_i - y_j) / Z with the
// interpolated kernel sums, and the normaliser Z = max(sum_{i != j} 1 / (1 + |y_i - y_j|^2), 2^-52).
struct Repulsion {
  std::vector<double> forces;
  double z = 0;
};

// Nothing when the layout has no grid: a coordinate is not finite or the span exceeds the largest
// grid.
std::optional<Repulsion> repulsive_forces(std::span<const float> layout, std::size_t n);

class CpuEngine final : public Engine {
 public:
  CpuEngine(std::vector<float> layout, SparseAffinities affinities);

  std::optional<StepResult> step(const StepRequest& request) override;
  std::vector<float> layout() const override { return layout_; }

 private:
  std::vector<float> layout_;
  std::vector<float> update_;
  std::vector<float> gains_;
  SparseAffinities affinities_;
  CpuAttraction attraction_;
};

}  // namespace tessaloom_core::tsne

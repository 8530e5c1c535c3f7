#include "core/tsne/schedule.hpp"

#include <cmath>
#include <limits>

namespace tessaloom_core::tsne {

namespace {

constexpr std::uint64_t kKlInterval = 50;
constexpr std::uint64_t kPatienceExaggerated = 250;
constexpr std::uint64_t kPatience = 300;
constexpr float kMinGradientNorm = 1e-7f;

}  // namespace

Error diverged(std::uint64_t iteration) {
  return Error::not_converged(
      "t-SNE (the layout diverged: a coordinate left the finite range or the layout outgrew the interpolation grid)",
      static_cast<std::size_t>(iteration));
}

Result<std::vector<float>> optimise(Engine& engine, const TsneParams& params) {
  std::uint64_t boundary = kExaggerationIterations;
  double best = std::numeric_limits<double>::max();
  std::uint64_t best_iteration = 0;
  for (std::uint64_t i = 0; i < params.n_iterations; ++i) {
    const bool reset = i == boundary;
    if (reset) {
      best_iteration = i;
      best = std::numeric_limits<double>::max();
    }
    const bool exaggerated = i < boundary;
    const float exaggeration = exaggerated ? params.early_exaggeration : 1.0f;
    const float momentum = exaggerated ? 0.5f : 0.8f;
    const bool compute_kl = (i + 1) % kKlInterval == 0;
    auto stepped = engine.step(reset, compute_kl, exaggeration, momentum, params.learning_rate);
    if (!stepped) return diverged(i + 1);
    if (!compute_kl) continue;

    const double kl = stepped->kl.value_or(std::numeric_limits<double>::max());
    bool phase_ends = false;
    if (kl < best) {
      best = kl;
      best_iteration = i;
    } else if (i - best_iteration > (exaggerated ? kPatienceExaggerated : kPatience)) {
      phase_ends = true;
    }
    if (!phase_ends) phase_ends = std::sqrt(stepped->squared_norm) <= double{kMinGradientNorm};
    if (phase_ends) {
      if (!exaggerated) break;
      boundary = i + 1;
    }
  }
  return engine.layout();
}

}  // namespace tessaloom_core::tsne

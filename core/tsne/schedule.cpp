/*
 * Runs the two-phase t-SNE schedule against any Engine and supplies the shared per-coordinate gain
 * and momentum update. optimise builds one StepRequest per iteration and keeps, for the current
 * phase, the lowest KL divergence seen and the iteration it was seen at. A stall or a tiny
 * gradient norm either moves the phase boundary forward or ends the run. update_layout changes the
 * layout, step vector and gains in place, chunk by chunk in parallel, then adds the chunks' norm
 * shares in chunk order.
 */
#include "core/tsne/schedule.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/base/parallel.hpp"

namespace tessaloom_core::tsne {

namespace {

// Patience is tested only on KL iterations. In phase two, if the first report (i = 299) stays the
// best, the phase stops at i = 649, since 649 - 299 = 350 > 300.
constexpr std::uint64_t kKlInterval = 50;
constexpr std::uint64_t kPatienceExaggerated = 250;
constexpr std::uint64_t kPatience = 300;
constexpr float kMinGradientNorm = 1e-7f;
// Coordinates per chunk of the update, whose squared-norm shares are added in chunk order.
constexpr std::size_t kUpdateChunk = 8192;

}  // namespace

Error diverged(std::uint64_t iteration) {
  return Error::not_converged(
      "t-SNE (the layout diverged: a coordinate left the finite range or the layout outgrew the interpolation grid)",
      static_cast<std::size_t>(iteration));
}

std::optional<double> update_layout(std::span<float> layout, std::span<float> update, std::span<float> gains,
                                    std::span<const float> gradient, float momentum, float learning_rate) {
  // The chunk size does not depend on the thread count, so the 64-bit total comes out the same
  // however the pool schedules the chunks.
  const auto chunks = parallel::chunks(layout.size(), kUpdateChunk);
  std::vector<double> norms(chunks.size());
  std::vector<unsigned char> finite(chunks.size());
  parallel::for_each_index(chunks.size(), [&](std::size_t c) {
    double norm = 0.0;
    bool all_finite = true;
    for (std::size_t k = chunks[c].begin; k < chunks[c].end; ++k) {
      const float g = gradient[k];
      // A zero product takes the shrinking branch (the first step has update 0).
      const float gain = std::max(update[k] * g < 0.0f ? gains[k] + 0.2f : gains[k] * 0.8f, 0.01f);
      gains[k] = gain;
      const float scaled = g * gain;
      update[k] = momentum * update[k] - learning_rate * scaled;
      layout[k] += update[k];
      norm += static_cast<double>(scaled) * static_cast<double>(scaled);
      all_finite &= std::isfinite(layout[k]);
    }
    norms[c] = norm;
    finite[c] = all_finite ? 1 : 0;
  });
  double total = 0.0;
  for (std::size_t c = 0; c < chunks.size(); ++c) {
    // One bad chunk discards the whole result, even though every coordinate has already been
    // written in place.
    if (finite[c] == 0) return std::nullopt;
    total += norms[c];
  }
  return total;
}

Result<std::vector<float>> optimise(Engine& engine, const TsneParams& params) {
  // The boundary is mutable: a phase one that stops early pulls phase two forward to the next
  // iteration.
  std::uint64_t boundary = kExaggerationIterations;
  double best = std::numeric_limits<double>::max();
  std::uint64_t best_iteration = 0;
  for (std::uint64_t i = 0; i < params.n_iterations; ++i) {
    // Resetting best here makes the first KL report of phase two always an improvement, so its
    // patience counts from there.
    const bool reset = i == boundary;
    if (reset) {
      best_iteration = i;
      best = std::numeric_limits<double>::max();
    }
    const bool exaggerated = i < boundary;
    const StepRequest request{.start = reset ? StepStart::Reset : StepStart::Continue,
                              .kl = (i + 1) % kKlInterval == 0 ? KlReport::Compute : KlReport::Skip,
                              .exaggeration = exaggerated ? params.early_exaggeration : 1.0f,
                              .momentum = exaggerated ? 0.5f : 0.8f,
                              .learning_rate = params.learning_rate};
    auto stepped = engine.step(request);
    if (!stepped) {
      if (auto failure = engine.failure()) return *std::move(failure);
      return diverged(i + 1);
    }
    if (request.kl == KlReport::Skip) continue;

    // A report the engine left empty counts as no improvement.
    const double kl = stepped->kl.value_or(std::numeric_limits<double>::max());
    bool phase_ends = false;
    if (kl < best) {
      best = kl;
      best_iteration = i;
    } else if (i - best_iteration > (exaggerated ? kPatienceExaggerated : kPatience)) {
      phase_ends = true;
    }
    // The gradient-norm test runs even when the KL divergence improved.
    if (!phase_ends) phase_ends = std::sqrt(stepped->squared_norm) <= double{kMinGradientNorm};
    if (phase_ends) {
      if (!exaggerated) break;
      boundary = i + 1;
    }
  }
  // The layout includes the stopping iteration's own update.
  return engine.layout();
}

}  // namespace tessaloom_core::tsne

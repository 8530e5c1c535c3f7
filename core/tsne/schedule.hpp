// The two-phase gradient-descent schedule of t-SNE, written once against an engine that performs one
// iteration (the exact all-pairs engine, the FFT-accelerated CPU engine, or a GPU engine).
//
// Phase one multiplies the affinities by the early exaggeration with momentum 0.5; phase two starts
// at iteration 250 (or right after phase one stops early) with a zero step, unit gains, no
// exaggeration and momentum 0.8. Every 50th iteration the engine reports the KL divergence of the
// layout before its update; a phase stops when the KL divergence has not improved for 250 (phase
// one) or 300 (phase two) iterations, or when the norm of the gain-scaled gradient falls to 1e-7.
// The stopping iteration's own update is kept.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/base/error.hpp"
#include "core/tsne/params.hpp"

namespace tessaloom_core::tsne {

// What one iteration reports.
struct StepResult {
  double squared_norm = 0;        // sum of squares of the gain-scaled gradient
  std::optional<double> kl;       // KL divergence of the layout before the update, when asked for
};

// What an iteration starts from.
enum class StepStart {
  Continue,  // the step vector and the gains the previous iteration left
  Reset,     // a zero step vector and every gain 1 (the first iteration of the second phase)
};

// Whether an iteration reports the KL divergence of the layout before its update.
enum class KlReport { Skip, Compute };

// The settings of one iteration; the defaults are those of the first phase of a default run.
struct StepRequest {
  StepStart start = StepStart::Continue;
  KlReport kl = KlReport::Skip;
  float exaggeration = 12.0f;    // factor on every affinity p_ij
  float momentum = 0.5f;         // weight of the previous step in the new one
  float learning_rate = 200.0f;  // factor on the gain-scaled gradient
};

// One optimiser of a fixed problem: owns the layout, the step vector and the gains.
class Engine {
 public:
  virtual ~Engine() = default;
  // One iteration: the reset the request asks for, then the gradient and the gain/momentum update.
  // Nothing when the layout has left the finite range (or the span an engine can represent); the
  // layout is then unusable.
  virtual std::optional<StepResult> step(const StepRequest& request) = 0;
  // A copy of the current layout.
  virtual std::vector<float> layout() const = 0;
  // Why `step` returned nothing when the cause was not the layout (a device that failed a pass).
  virtual std::optional<Error> failure() const { return std::nullopt; }
};

// First iteration of the second phase unless phase one stops early.
inline constexpr std::uint64_t kExaggerationIterations = 250;

// The gain and momentum update of every coordinate k, in 32-bit floats: the gain grows by 0.2 where
// the step and the gradient g disagree in sign and shrinks by 0.8 elsewhere, at least 0.01;
// s = gain g; step = momentum step - learning_rate s; coordinate += step. Returns the sum of s^2 (in
// 64 bits, in fixed chunks), or nothing when a coordinate left the finite range.
std::optional<double> update_layout(std::span<float> layout, std::span<float> update, std::span<float> gains,
                                    std::span<const float> gradient, float momentum, float learning_rate);

// Runs the schedule for params.n_iterations iterations at most and returns the final layout.
Result<std::vector<float>> optimise(Engine& engine, const TsneParams& params);

// The error of a layout that left the finite range (or outgrew the FFT grid) at `iteration`.
Error diverged(std::uint64_t iteration);

}  // namespace tessaloom_core::tsne

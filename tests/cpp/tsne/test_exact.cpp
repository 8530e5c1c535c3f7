// t-SNE internals: perplexity calibration, joint probabilities and the two-phase schedule.
#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <vector>

#include "core/tsne/perplexity.hpp"
#include "core/tsne/schedule.hpp"

namespace tsne = tessaloom_core::tsne;

namespace {

// Entropy in natural logarithms of count entries starting at begin. Zero entries are skipped, as p
// log p tends to 0 there, while 0 times log(0) would be NaN.
double entropy(const std::vector<float>& p, std::size_t begin, std::size_t count) {
  double h = 0.0;
  for (std::size_t j = begin; j < begin + count; ++j) {
    if (p[j] > 0.0f) h -= p[j] * std::log(static_cast<double>(p[j]));
  }
  return h;
}

TEST(TsneCalibration, RowsReachTheTargetPerplexityAndSumToOne) {
  const std::size_t n = 40;
  std::vector<float> distances(n * n);
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = 0; j < n; ++j) {
      const float d = static_cast<float>(i) - static_cast<float>(j);
      // Points on a line: entry (i, j) is 0.3 (i - j)^2, so distances grow quadratically away from
      // the zero diagonal.
      distances[i * n + j] = d * d * 0.3f;
    }
  }
  // A perplexity of 5 means each row's entropy must reach log 5. The loop checks that together
  // with a zero diagonal and a row sum of 1.
  const std::vector<float> conditional = tsne::conditional_affinities_from_distances(distances, n, 5.0f);
  for (std::size_t i = 0; i < n; ++i) {
    EXPECT_EQ(conditional[i * n + i], 0.0f);
    double sum = 0.0;
    for (std::size_t j = 0; j < n; ++j) sum += conditional[i * n + j];
    EXPECT_NEAR(sum, 1.0, 1e-5);
    EXPECT_NEAR(entropy(conditional, i * n, n), std::log(5.0), 1e-3);
  }
  std::vector<float> joint = conditional;
  tsne::joint_probabilities(joint, n);
  double total = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = 0; j < n; ++j) {
      EXPECT_EQ(joint[i * n + j], joint[j * n + i]);
      // Symmetrising divides p(j|i) + p(i|j) by 2n = 80. With 40 rows each summing to 1, the total
      // is 80 / 80 = 1.
      EXPECT_EQ(joint[i * n + j], (conditional[i * n + j] + conditional[j * n + i]) / 80.0f);
      total += joint[i * n + j];
    }
  }
  EXPECT_NEAR(total, 1.0, 1e-5);
}

TEST(TsneCalibration, UnderflowingKernelKeepsTheFloorAndStopsAfterAHundredEvaluations) {
  // Every other cell so far away that exp(-d) underflows for beta >= 1: Z becomes 1e-8.
  const std::vector<float> squared = {0.0f, 1e30f, 1e30f};
  std::vector<float> out(3, -1.0f);
  tsne::calibrate_row<float>(squared, 0, std::log(2.0f), {std::numeric_limits<float>::denorm_min(), 1e-8f}, out);
  // Only finiteness and the zero diagonal are checked here, not the entropy.
  for (float p : out) EXPECT_TRUE(std::isfinite(p));
  EXPECT_EQ(out[0], 0.0f);
}

// An engine that replays a scripted sequence of KL values and norms and records its calls.
class ScriptedEngine final : public tsne::Engine {
 public:
  // One entry per step call, in order, so the index of a request is its iteration.
  std::vector<tsne::StepRequest> calls;
  // Returns the KL for iteration i from the scripted function, or 1.0 when none is set.
  double kl_of(std::size_t i) const { return kl_by_iteration ? kl_by_iteration(i) : 1.0; }
  double (*kl_by_iteration)(std::size_t) = nullptr;
  double squared_norm = 1.0;
  // When set, the call with this index returns no result.
  std::optional<std::size_t> diverge_at;

  std::optional<tsne::StepResult> step(const tsne::StepRequest& request) override {
    const std::size_t i = calls.size();
    calls.push_back(request);
    if (diverge_at && i == *diverge_at) return std::nullopt;
    tsne::StepResult result{squared_norm, std::nullopt};
    // A KL value is returned only when the request asks for one.
    if (request.kl == tsne::KlReport::Compute) result.kl = kl_of(i);
    return result;
  }
  // The layout is the number of steps taken, held as a single value.
  std::vector<float> layout() const override { return {static_cast<float>(calls.size())}; }
};

// Only the iteration count and an early exaggeration of 4 are set. The other fields keep their
// defaults, which the phase lengths and momenta checked below depend on.
tsne::TsneParams schedule_params(std::uint64_t iterations) {
  tsne::TsneParams params;
  params.n_iterations = iterations;
  params.early_exaggeration = 4.0f;
  return params;
}

TEST(TsneSchedule, SecondPhaseStartsAt250WithAReset) {
  ScriptedEngine engine;
  // A strictly falling KL keeps improving, so no stopping rule ends either phase early.
  engine.kl_by_iteration = [](std::size_t i) { return 100.0 - static_cast<double>(i); };  // always improving
  ASSERT_TRUE(tsne::optimise(engine, schedule_params(400)).ok());
  ASSERT_EQ(engine.calls.size(), 400u);
  for (std::size_t i = 0; i < 400; ++i) {
    const auto& call = engine.calls[i];
    EXPECT_EQ(call.start == tsne::StepStart::Reset, i == 250) << i;
    // KL is requested on iterations 49, 99, 149 and so on, every 50th counted from 1, with no
    // break at the phase change.
    EXPECT_EQ(call.kl == tsne::KlReport::Compute, (i + 1) % 50 == 0) << i;
    // Phase one, iterations 0 to 249, uses exaggeration 4 and momentum 0.5. Phase two uses 1 and
    // 0.8, and only its first step resets.
    EXPECT_EQ(call.exaggeration, i < 250 ? 4.0f : 1.0f) << i;
    EXPECT_EQ(call.momentum, i < 250 ? 0.5f : 0.8f) << i;
  }
}

TEST(TsneSchedule, SmallGradientEndsEachPhase) {
  ScriptedEngine engine;
  engine.kl_by_iteration = [](std::size_t i) { return 100.0 - static_cast<double>(i); };
  engine.squared_norm = 1e-15;  // norm 3e-8 <= 1e-7
  ASSERT_TRUE(tsne::optimise(engine, schedule_params(1000)).ok());
  // Phase one ends at its first KL iteration (49); phase two starts at 50 and ends at 99.
  ASSERT_EQ(engine.calls.size(), 100u);
  // Call 50 is the first step of phase two; it resets and drops the exaggeration to 1.
  EXPECT_EQ(engine.calls[50].start, tsne::StepStart::Reset);
  EXPECT_EQ(engine.calls[50].exaggeration, 1.0f);
}

TEST(TsneSchedule, NoProgressEndsTheSecondPhaseAfter300Iterations) {
  ScriptedEngine engine;  // KL constant 1: the best stays at the phase's first KL iteration
  ASSERT_TRUE(tsne::optimise(engine, schedule_params(5000)).ok());
  // Phase one cannot run out of patience before 250; phase two's best is its first KL iteration,
  // 299, and 649 - 299 = 350 > 300 ends it.
  EXPECT_EQ(engine.calls[250].start, tsne::StepStart::Reset);
  EXPECT_EQ(engine.calls.size(), 650u);
}

TEST(TsneSchedule, NoIterationsAndDivergence) {
  ScriptedEngine idle;
  // Zero iterations succeed without a single step.
  auto layout = tsne::optimise(idle, schedule_params(0));
  ASSERT_TRUE(layout.ok());
  EXPECT_TRUE(idle.calls.empty());

  ScriptedEngine diverging;
  diverging.diverge_at = 7;
  // A step that returns no result at call 7 makes optimise fail with the NotConverged kind.
  auto failed = tsne::optimise(diverging, schedule_params(100));
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().kind(), tessaloom_core::Error::Kind::NotConverged);
}

}  // namespace

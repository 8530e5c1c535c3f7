// Logistic-regression markers.
//
// Per cell with logits z (K of them): binary (K = 1), with target t = [label = 1],
//   loss = log1p(exp(-|z|)) + max(z, 0) - t z,  residual r = sigmoid(z) - t;
// softmax (K > 1), with m the largest logit,
//   loss = ln sum_c exp(z_c - m) + (m - z_label),  r_c = softmax(z)_c - [c = label].
// The weight gradient is (X^T R + W) / n and the intercept gradient sum(r) / n.
//
// The fit is limited-memory BFGS: the two-loop recursion over at most ten corrections gives the
// direction, a bisecting line search enforces the weak Wolfe conditions (sufficient decrease 1e-4,
// curvature 0.9). A trial whose objective or gradient is not finite counts as a failed step.
#include "core/markers/logreg.hpp"

#include <algorithm>
#include <cmath>
#include <deque>
#include <limits>
#include <optional>

#include "core/base/checked.hpp"
#include "core/base/format.hpp"
#include "core/base/parallel.hpp"
#include "core/markers/repeated_columns.hpp"

namespace tessaloom_core::markers {

namespace {

// Cells per block of the objective.
constexpr std::size_t kBlockRows = 2048;
// When this many corrections are held, the oldest is dropped before a new one is added.
constexpr std::size_t kMaxCorrections = 10;
// A line search that finds no acceptable step within this many trials ends the whole fit.
constexpr std::size_t kMaxTrials = 40;

// Sums over the length of a, so b must be at least as long.
double dot(std::span<const double> a, std::span<const double> b) {
  double sum = 0.0;
  for (std::size_t i = 0; i < a.size(); ++i) sum += a[i] * b[i];
  return sum;
}

// The largest |g_i|, NaN entries ignored.
double max_magnitude(std::span<const double> g) {
  // Starting at 0 makes an empty gradient read 0, which counts as converged.
  double largest = 0.0;
  for (const double value : g) largest = std::fmax(largest, std::fabs(value));
  return largest;
}

bool all_finite(std::span<const double> values) {
  return std::all_of(values.begin(), values.end(), [](double v) { return std::isfinite(v); });
}

// What one block of cells contributes: its summed loss, its residual sums per model, and its
// X^T R (n_genes x K, 32-bit).
struct BlockSums {
  double loss = 0.0;
  std::vector<double> residual_sums;
  // Gene-major like the weights: the entry for gene j and model c sits at j * K + c.
  std::vector<float> product;
};

// s is the step taken, y the change of gradient across it, and rho is 1 / (s·y). A correction is
// kept only when s·y > 0.
struct Correction {
  std::vector<double> s;
  std::vector<double> y;
  double rho;
};

}  // namespace

MultinomialObjective::MultinomialObjective(const sparse::CsrMatrix& matrix, std::span<const std::uint32_t> labels,
                                           std::size_t n_models)
    : matrix_(matrix), labels_(labels), n_genes_(static_cast<std::size_t>(matrix.n_cols())), n_models_(n_models) {}

// w holds n_genes * K weights, gene-major, followed by K intercepts; gradient takes the same
// layout. Weights are narrowed to float for the products, and each cell's loss and residuals are
// formed in double. The return value is (summed loss + half the squared weight norm) / n_rows;
// intercepts are not penalised.
double MultinomialObjective::evaluate(std::span<const double> w, std::vector<double>& gradient) const {
  const std::size_t K = n_models_;
  const std::size_t weights = n_genes_ * K;
  std::vector<float> weight32(weights);
  for (std::size_t i = 0; i < weights; ++i) weight32[i] = checked::narrow_to_float(w[i]);
  std::vector<float> intercept32(K);
  for (std::size_t c = 0; c < K; ++c) intercept32[c] = checked::narrow_to_float(w[weights + c]);

  const auto blocks = parallel::chunks(matrix_.n_rows(), kBlockRows);
  // Blocks run in waves of a few per thread; their sums join the totals in block order.
  const std::size_t wave = 2 * parallel::thread_count();
  // Slots are reused by every wave. Each task writes only its own slot, so the tasks share nothing
  // they write.
  std::vector<BlockSums> slots(std::min(wave, blocks.size()));
  double total_loss = 0.0;
  std::vector<double> residual_totals(K, 0.0);
  std::vector<float> product(weights, 0.0f);
  for (std::size_t first = 0; first < blocks.size(); first += wave) {
    const std::size_t count = std::min(wave, blocks.size() - first);
    parallel::for_each_index(count, [&](std::size_t slot) {
      BlockSums& sums = slots[slot];
      sums.loss = 0.0;
      sums.residual_sums.assign(K, 0.0);
      sums.product.assign(weights, 0.0f);
      std::vector<float> logits(K);
      std::vector<double> wide(K);
      std::vector<float> residual(K);
      for (std::size_t row = blocks[first + slot].begin; row < blocks[first + slot].end; ++row) {
        const auto indices = matrix_.row_indices(row);
        const auto values = matrix_.row_values(row);
        std::fill(logits.begin(), logits.end(), 0.0f);
        for (std::size_t k = 0; k < indices.size(); ++k) {
          const float x = values[k];
          const float* weight_row = weight32.data() + static_cast<std::size_t>(indices[k]) * K;
          for (std::size_t c = 0; c < K; ++c) logits[c] += x * weight_row[c];
        }
        for (std::size_t c = 0; c < K; ++c) logits[c] += intercept32[c];
        const std::uint32_t label = labels_[row];
        // Binary case: only label 1 is the positive class. Worked example: z = 2, t = 1 gives
        // log1p(e^-2) + 2 - 2, about 0.127, and r = sigmoid(2) - 1, about -0.119.
        if (K == 1) {
          const double z = logits[0];
          const double target = label == 1 ? 1.0 : 0.0;
          sums.loss += std::log1p(std::exp(-std::fabs(z))) + std::max(z, 0.0) - target * z;
          const double r = 1.0 / (1.0 + std::exp(-z)) - target;
          sums.residual_sums[0] += r;
          residual[0] = static_cast<float>(r);
        } else {
          // Subtracting the largest logit keeps every exponential at most 1 and the total at least
          // 1. Worked example: logits {1, 3, 2} with label 0 give a total of about 1.503 and a
          // loss of ln 1.503 + 2, about 2.41.
          float largest = logits[0];
          for (std::size_t c = 1; c < K; ++c) largest = std::fmax(largest, logits[c]);
          double total = 0.0;
          for (std::size_t c = 0; c < K; ++c) {
            wide[c] = std::exp(static_cast<double>(logits[c] - largest));
            total += wide[c];
          }
          sums.loss += std::log(total) + static_cast<double>(largest - logits[label]);
          for (std::size_t c = 0; c < K; ++c) {
            const double r = wide[c] / total - (c == label ? 1.0 : 0.0);
            sums.residual_sums[c] += r;
            residual[c] = static_cast<float>(r);
          }
        }
        // Second pass over the row's entries: adds x times the residual into this block's X^T R.
        for (std::size_t k = 0; k < indices.size(); ++k) {
          const float x = values[k];
          float* product_row = sums.product.data() + static_cast<std::size_t>(indices[k]) * K;
          for (std::size_t c = 0; c < K; ++c) product_row[c] += x * residual[c];
        }
      }
    });
    // Joining block results in slot order, wave after wave, fixes the order of the double sums
    // independently of thread scheduling.
    for (std::size_t slot = 0; slot < count; ++slot) {
      total_loss += slots[slot].loss;
      for (std::size_t c = 0; c < K; ++c) residual_totals[c] += slots[slot].residual_sums[c];
    }
    // One pass over the weights: each range adds the wave's blocks in block order while it is in cache.
    parallel::for_ranges(weights, std::size_t{1} << 16, [&](std::size_t begin, std::size_t end) {
      // Within each weight range the slots are added in block order, so each product entry is
      // summed in the same order however the ranges are split.
      for (std::size_t slot = 0; slot < count; ++slot) {
        const float* block_product = slots[slot].product.data();
        for (std::size_t i = begin; i < end; ++i) product[i] += block_product[i];
      }
    });
  }

  const double n = static_cast<double>(matrix_.n_rows());
  double penalty = 0.0;
  gradient.resize(n_parameters());
  for (std::size_t i = 0; i < weights; ++i) {
    // Only weights enter the penalty, which matches the + w[i] term in their gradient.
    penalty += w[i] * w[i];
    gradient[i] = (static_cast<double>(product[i]) + w[i]) / n;
  }
  for (std::size_t c = 0; c < K; ++c) gradient[weights + c] = residual_totals[c] / n;
  return (total_loss + 0.5 * penalty) / n;
}

// Checks in order: validate, at least 2 groups, max_iterations at least 1, no empty group, then
// finite matrix values. Only after these are the array sizes checked and memory allocated.
Result<Comparison> logistic_regression(const sparse::CsrMatrix& matrix, const GroupComparison& comparison,
                                       std::uint64_t max_iterations) {
  TL_TRY(validate(comparison, matrix.n_rows()));
  const std::uint64_t n_groups = comparison.n_groups;
  if (n_groups < 2) {
    return Error::invalid_parameter("n_groups", "at least 2 for logreg", format::value_text(n_groups));
  }
  if (max_iterations == 0) return Error::invalid_parameter("max_iterations", "at least 1", "0");
  const auto groups = static_cast<std::size_t>(n_groups);
  const std::vector<std::uint64_t> counts = cells_per_group(comparison);
  for (std::size_t g = 0; g < groups; ++g) {
    if (counts[g] == 0) return Error::invalid_parameter("group_labels", "no empty group", format::value_text(g));
  }
  // Values that are not finite make every objective NaN: refuse them at the door.
  for (const float value : matrix.values()) {
    if (!std::isfinite(value)) {
      return Error::invalid_parameter("matrix", "finite values", format::value_text(value));
    }
  }
  const std::size_t n_genes = checked::alloc_size(matrix.n_cols(), 1);
  // Two groups fit one binary model, with label 1 as its positive class. More groups fit one
  // softmax model per group.
  const std::size_t K = groups == 2 ? 1 : groups;
  // The sizes of w, (n_genes + 1) * K, and of the result, groups * n_genes, pass through
  // checked::alloc_size before anything is allocated.
  checked::alloc_size(n_genes + 1, K);
  checked::alloc_size(groups, n_genes);

  const std::optional<sparse::CsrMatrix> merged = without_repeated_columns(matrix);
  const MultinomialObjective objective(merged ? *merged : matrix, comparison.labels, K);
  const std::size_t P = objective.n_parameters();

  // At zero weights each cell's loss is ln 2 (binary) or ln K (softmax), so f starts at that
  // value.
  std::vector<double> w(P, 0.0);
  std::vector<double> g;
  double f = objective.evaluate(w, g);
  // A non-finite start is reported as not converged after 0 iterations.
  if (!std::isfinite(f) || !all_finite(g)) return Error::not_converged("logistic regression", 0);

  std::deque<Correction> history;
  std::vector<double> d(P);
  std::vector<double> x(P);
  std::vector<double> g_x;
  std::vector<double> alphas;
  for (std::uint64_t k = 0;;) {
    const double largest = max_magnitude(g);
    // Converged when no gradient entry exceeds 1e-6 in magnitude; k counts the steps taken.
    if (largest <= 1e-6) break;
    ++k;
    // Two-loop recursion.
    for (std::size_t i = 0; i < P; ++i) d[i] = -g[i];
    alphas.assign(history.size(), 0.0);
    // First loop, newest correction to oldest, storing each alpha for the second loop.
    for (std::size_t h = history.size(); h-- > 0;) {
      alphas[h] = history[h].rho * dot(history[h].s, d);
      for (std::size_t i = 0; i < P; ++i) d[i] -= alphas[h] * history[h].y[i];
    }
    if (!history.empty()) {
      const Correction& newest = history.back();
      // gamma = s·y / y·y from the newest pair scales the direction as an initial inverse Hessian
      // would.
      const double gamma = 1.0 / (newest.rho * dot(newest.y, newest.y));
      for (double& value : d) value *= gamma;
    }
    for (std::size_t h = 0; h < history.size(); ++h) {
      const double beta = history[h].rho * dot(history[h].y, d);
      for (std::size_t i = 0; i < P; ++i) d[i] += (alphas[h] - beta) * history[h].s[i];
    }
    // With no history d = -g, so this step moves each parameter by at most 1. For example, largest
    // 50 gives a step of 0.02.
    double step = history.empty() ? 1.0 / std::max(largest, 1.0) : 1.0;
    const double slope = dot(g, d);
    // Only a direction of strict descent is searched; a NaN or non-negative slope ends the fit.
    if (!std::isfinite(slope) || !(slope < 0.0)) break;

    // Weak-Wolfe line search by bisection and doubling.
    double lo = 0.0;
    double hi = std::numeric_limits<double>::infinity();
    bool accepted = false;
    double f_x = 0.0;
    for (std::size_t trial = 0; trial < kMaxTrials; ++trial) {
      for (std::size_t i = 0; i < P; ++i) x[i] = w[i] + step * d[i];
      f_x = objective.evaluate(x, g_x);
      // A trial that is not finite or fails sufficient decrease becomes the upper bracket. A trial
      // that passes becomes the lower bracket and is accepted once the curvature condition also
      // holds.
      if (!std::isfinite(f_x) || !all_finite(g_x) || f_x > f + slope * (step * 1e-4)) {
        hi = step;
      } else {
        lo = step;
        if (!(dot(g_x, d) < 0.9 * slope)) {
          accepted = true;
          break;
        }
      }
      // The step bisects once an upper bracket exists and doubles until then.
      step = std::isfinite(hi) ? (lo + hi) * 0.5 : 2.0 * std::max(lo, std::numeric_limits<double>::min());
    }
    // Without an accepted trial, w keeps the last accepted point and the fit ends.
    if (!accepted) break;

    Correction correction{std::vector<double>(P), std::vector<double>(P), 0.0};
    for (std::size_t i = 0; i < P; ++i) {
      correction.s[i] = x[i] - w[i];
      correction.y[i] = g_x[i] - g[i];
    }
    const double sy = dot(correction.s, correction.y);
    // The step is still taken when s·y <= 0, but the pair is not stored, which keeps the implicit
    // inverse Hessian positive definite.
    if (sy > 0.0) {
      correction.rho = 1.0 / sy;
      if (history.size() == kMaxCorrections) history.pop_front();
      history.push_back(std::move(correction));
    }
    // Worked example: f = 2.0 and f_x = 1.9999999 give 1e-7 / 2 = 5e-8, which ends the fit after
    // the swap.
    const double relative = (f - f_x) / std::max({std::fabs(f), std::fabs(f_x), 1.0});
    w.swap(x);
    g.swap(g_x);
    f = f_x;
    if (relative <= 1e-7) break;
    if (k == max_iterations) break;
  }

  Comparison result = Comparison::zeros(groups, n_genes);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  for (std::size_t c = 0; c < groups; ++c) {
    auto scores = result.scores.row(c);
    // With two groups both rows report the single binary model's coefficients.
    const std::size_t model = K == 1 ? 0 : c;
    for (std::size_t j = 0; j < n_genes; ++j) scores[j] = checked::narrow_to_float(w[j * K + model]);
  }
  // This test yields coefficients only, so p-values, adjusted p-values and fold changes read NaN.
  std::ranges::fill(result.p_values.flat(), nan);
  std::ranges::fill(result.adjusted_p_values.flat(), nan);
  std::ranges::fill(result.log2_fold_changes.flat(), std::numeric_limits<float>::quiet_NaN());
  return result;
}

}  // namespace tessaloom_core::markers

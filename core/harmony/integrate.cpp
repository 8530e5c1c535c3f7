// The Harmony driver: checks, set-up, and the outer loop of clustering and correction.
#include <cmath>
#include <optional>
#include <string>

#include "core/base/checked.hpp"
#include "core/base/format.hpp"
#include "core/base/non_finite.hpp"
#include "core/harmony/harmony.hpp"

namespace tessaloom_core::harmony {

namespace {

// Whether no cell at a positive distance from a cluster holds any of it: the assignments then
// underflowed everywhere but at cells that are their cluster's centroid, and the correction handed
// back the input. The first assigned cell of an ordinary run ends the scan.
bool assignments_reached_no_cell(const ClusteringState& state) {
  const std::span<const float> assignments = state.assignments.flat();
  const std::span<const float> distances = state.distances.flat();
  for (std::size_t e = 0; e < assignments.size(); ++e) {
    if (assignments[e] != 0.0f && distances[e] > 0.0f) return false;
  }
  return true;
}

}  // namespace

Result<HarmonyResult> harmony_integrate(ArrayView2<float> embedding, std::span<const std::uint32_t> labels,
                                        std::uint64_t n_batches, const HarmonyParams& params) {
  const std::size_t n = embedding.rows();
  const std::size_t d = embedding.cols();
  if (labels.size() != n) {
    return Error::shape("a batch label per cell (" + std::to_string(n) + ")", std::to_string(labels.size()));
  }
  if (n_batches < 2) return HarmonyResult{copy_of(embedding), {}};
  for (const std::uint32_t label : labels) {
    if (label >= n_batches) {
      return Error::invalid_parameter("batch", "a label below n_batches",
                                      std::to_string(label) + " with n_batches = " + std::to_string(n_batches));
    }
  }
  // A NaN or infinite weight reaches every soft assignment, and through them every corrected cell.
  struct NamedValue {
    const char* name;
    std::optional<float> value;
  };
  // A NaN cutoff would switch the correction off without a word.
  for (const NamedValue parameter :
       {NamedValue{"theta", params.theta}, NamedValue{"sigma", params.sigma}, NamedValue{"lambda", params.lambda},
        NamedValue{"alpha", params.alpha}, NamedValue{"batch_prop_cutoff", params.batch_prop_cutoff}}) {
    if (parameter.value && !std::isfinite(*parameter.value)) {
      return Error::invalid_parameter(parameter.name, "a finite number", format::value_text(*parameter.value));
    }
  }
  // sigma is a distance scale: at 0 every kernel term is 0 or NaN, below 0 the kernel grows with distance.
  if (!(params.sigma > 0.0f)) {
    return Error::invalid_parameter("sigma", "greater than 0", format::value_text(params.sigma));
  }
  // No cells or no dimensions: nothing to cluster, so nothing to correct.
  if (n == 0 || d == 0) return HarmonyResult{copy_of(embedding), {}};
  // Labels are below n_batches, so n_batches above 2^32 cannot be; refuse what cannot be allocated
  // before any work: the assignments (n x K), the ridge sums (K x B x (d + 1)) and one cluster's
  // ridge system ((B + 1) x (B + 1)), whose size must not wrap around.
  const auto b_count = checked::checked_cast<std::size_t>(n_batches);
  if (!b_count) throw std::bad_alloc();
  const std::size_t b = *b_count;
  HarmonyParams settings = params;
  settings.n_clusters = std::max<std::size_t>(params.n_clusters, 1);
  const std::size_t k = settings.n_clusters;
  (void)checked::alloc_size(n, k);
  (void)checked::alloc_size(k, checked::alloc_size(b, d + 1));
  (void)checked::alloc_size(b + 1, b + 1);

  // The correction always starts again from the caller's embedding, which is only read.
  Array2<float> corrected = copy_of(embedding);
  // NaN input follows the arithmetic; from finite input a non-finite result can only be an overflow.
  const bool finite_input = !first_non_finite(corrected.flat());
  Array2<float> z;
  l2_normalise_rows(embedding, z);

  BatchDesign batches{labels, std::vector<float>(b, 0.0f), std::vector<float>(b, settings.theta)};
  for (const std::uint32_t label : labels) batches.proportions[label] += 1.0f;
  for (float& p : batches.proportions) p /= static_cast<float>(n);

  ClusteringState state = initial_clustering(z.view(), batches, settings);
  SplitMix64 stream(settings.seed);
  std::vector<float> curve;
  for (std::size_t round = 0; round < settings.max_iter_harmony; ++round) {
    iterate_clustering(z.view(), batches, settings, stream, state);
    TL_TRY(ridge_correction(embedding, state.assignments.view(), labels, b, settings, corrected));
    l2_normalise_rows(corrected.view(), z);
    // The distances of the last clustering iteration; they are not recomputed after the correction.
    const float objective = kmeans_objective(state, batches, settings.sigma);
    if (finite_input && (!std::isfinite(objective) || first_non_finite(corrected.flat()))) {
      return Error::not_converged(
          "Harmony (the correction left the finite range: the diversity penalty, which grows with |theta|, or "
          "the cluster kernel exp(-distance / sigma) overflowed 32-bit floats)",
          round + 1);
    }
    if (finite_input && assignments_reached_no_cell(state)) {
      return Error::not_converged(
          "Harmony (the assignments underflowed to 0 for every cell away from a centroid: the cluster kernel "
          "exp(-distance / sigma), with sigma too small for the distances between cells and centroids, or the "
          "diversity penalty, which grows with |theta|)",
          round + 1);
    }
    curve.push_back(objective);
    if (curve.size() >= 2) {
      const float previous = curve[curve.size() - 2];
      const float change = std::abs(previous - objective) / std::fmax(std::abs(previous), 1e-9f);
      if (change < settings.epsilon_harmony) break;  // a NaN change does not stop the loop
    }
  }
  return HarmonyResult{std::move(corrected), std::move(curve)};
}

}  // namespace tessaloom_core::harmony

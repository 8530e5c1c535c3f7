// Exact t-SNE: joint probabilities P over all pairs of cells and the full gradient of the KL
// divergence KL(P || Q) under a Student-t kernel with alpha = max(n_components - 1, 1) degrees of
// freedom, q_ij = num_ij / Z with num_ij = (1 + |y_i - y_j|^2 / alpha)^(-(alpha + 1) / 2) and
// Z = sum_{k != l} num_kl. The gradient is
//   g_i = c sum_j (x p_ij - q_ij) num_ij (y_i - y_j),  c = 2 (alpha + 1) / alpha,
// with x the exaggeration of the current phase.
//
// P is the only n x n array (float32, row-major). Every iteration forms the pairs on the fly, row by
// row on the pool: one pass gives each row's share of Z and both halves of its gradient,
// sum_j x p_ij num_ij (y_i - y_j) and sum_j num_ij^2 (y_i - y_j), which Z then joins; so besides P
// memory stays linear in the cell count. Rows and their sums are independent of the pool size.
#pragma once

#include <cstddef>
#include <optional>
#include <vector>

#include "core/base/array.hpp"
#include "core/base/error.hpp"
#include "core/tsne/params.hpp"
#include "core/tsne/schedule.hpp"

namespace tessaloom_core::tsne {

// The all-pairs engine over a fixed joint probability matrix.
class ExactEngine final : public Engine {
 public:
  // `layout` holds n x dims values row-major, `joint` the n x n joint probabilities.
  ExactEngine(std::vector<float> layout, std::size_t dims, std::vector<float> joint);

  std::optional<StepResult> step(const StepRequest& request) override;
  std::vector<float> layout() const override { return layout_; }

  // The gradient of the current layout (n x dims, row-major) and, when asked, its KL divergence:
  // the step's first half, exposed for tests.
  std::vector<float> gradient(float exaggeration, std::optional<double>* kl);

 private:
  std::size_t n_;
  std::size_t dims_;
  std::vector<float> layout_;
  std::vector<float> update_;
  std::vector<float> gains_;
  std::vector<float> joint_;
};

// The exact formulation: P from the embedding, the PCA initial layout, then the schedule. The
// parameters are validated by the caller (tsne).
Result<Array2<float>> tsne_exact(ArrayView2<float> embedding, const TsneParams& params);

}  // namespace tessaloom_core::tsne

// Marker genes by L2-regularised logistic regression of the cells' group labels on their
// expression: one binary model for two groups, a multinomial (softmax) model otherwise. The fitted
// gene coefficients are the scores.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "core/base/error.hpp"
#include "core/markers/comparison.hpp"
#include "core/sparse/csr_matrix.hpp"

namespace tessaloom_core::markers {

// The mean penalised loss over the cells and its gradient, for parameters laid out as the weight
// matrix W (n_genes rows of K models) followed by the K intercepts:
//   f(w) = (sum over cells of loss(x W + b, label) + |W|^2 / 2) / n_cells.
// Logits and the product X^T R are formed in 32-bit floats straight from the sparse rows, in blocks
// of rows on the pool; sums over blocks are added in block order.
class MultinomialObjective {
 public:
  // `matrix` must not repeat a gene within a row.
  MultinomialObjective(const sparse::CsrMatrix& matrix, std::span<const std::uint32_t> labels, std::size_t n_models);

  std::size_t n_parameters() const { return (n_genes_ + 1) * n_models_; }
  // The objective at w; `gradient` receives its gradient.
  double evaluate(std::span<const double> w, std::vector<double>& gradient) const;

 private:
  const sparse::CsrMatrix& matrix_;
  std::span<const std::uint32_t> labels_;
  std::size_t n_genes_;
  std::size_t n_models_;
};

// Fits the model by L-BFGS (ten corrections, weak-Wolfe line search) for at most max_iterations
// iterations. Scores are the weights; p-values and fold changes are NaN. One model separates every
// group at once: the groups name no reference, and the tie correction does not apply.
Result<Comparison> logistic_regression(const sparse::CsrMatrix& matrix, const GroupComparison& comparison,
                                       std::uint64_t max_iterations);

}  // namespace tessaloom_core::markers

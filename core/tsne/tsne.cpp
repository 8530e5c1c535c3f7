/*
 * Checks a t-SNE request and routes it to the exact or the FFT-accelerated formulation. tsne runs
 * validate before routing, so neither formulation sees parameters that failed these checks.
 */
#include "core/tsne/tsne.hpp"

#include <cmath>

#include "core/base/format.hpp"
#include "core/base/non_finite.hpp"
#include "core/tsne/exact.hpp"
#include "core/tsne/fft_driver.hpp"

namespace tessaloom_core::tsne {

namespace {

bool positive_finite(float value) { return std::isfinite(value) && value > 0.0f; }

}  // namespace

Status validate(ArrayView2<float> embedding, const TsneParams& params) {
  const std::size_t n = embedding.rows();
  if (params.n_components == 0) return Error::invalid_parameter("n_components", "at least 1", "0");
  if (embedding.cols() == 0) return Error::shape("at least one feature", "zero features");
  if (!positive_finite(params.perplexity)) {
    return Error::invalid_parameter("perplexity", "positive", format::value_text(params.perplexity));
  }
  // An empty embedding fails here, because a positive perplexity is always at least 0 cells. With
  // 30 cells, a perplexity of 30 is refused.
  if (params.perplexity >= static_cast<float>(n)) {
    return Error::invalid_parameter("perplexity", "less than the cell count", format::value_text(params.perplexity));
  }
  // Only an explicit Exact is capped; Auto above the limit is routed to the FFT formulation
  // instead.
  if (params.method == TsneMethod::Exact && n > kExactCellLimit) {
    return Error::invalid_parameter("n_cells", "at most 20000 for the exact O(n^2) formulation",
                                    format::value_text(std::uint64_t{n}));
  }
  if (!positive_finite(params.learning_rate)) {
    return Error::invalid_parameter("learning_rate", "positive", format::value_text(params.learning_rate));
  }
  // A factor of 0 or below turns the first phase's attraction off or into repulsion.
  if (!positive_finite(params.early_exaggeration)) {
    return Error::invalid_parameter("early_exaggeration", "positive", format::value_text(params.early_exaggeration));
  }
  // A NaN or infinity would spread through every distance and leave a NaN layout.
  if (auto bad = first_non_finite(embedding.flat())) {
    return Error::invalid_parameter("embedding", "finite in every coordinate", format::value_text(*bad));
  }
  return {};
}

bool runs_exact(TsneMethod method, std::size_t n_cells) {
  // Under Auto, 20000 cells run exact and 20001 run FFT; Fft never runs exact, whatever the count.
  return method == TsneMethod::Exact || (method == TsneMethod::Auto && n_cells <= kExactCellLimit);
}

Result<Array2<float>> tsne(ArrayView2<float> embedding, const TsneParams& params, const tensor::Device& device) {
  (void)device;  // the host computes every formulation in this build
  TL_TRY(validate(embedding, params));
  if (runs_exact(params.method, embedding.rows())) return tsne_exact(embedding, params);
  return tsne_fft(embedding, params);
}

}  // namespace tessaloom_core::tsne

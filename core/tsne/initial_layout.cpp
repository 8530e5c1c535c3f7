#include "core/tsne/initial_layout.hpp"

#include <algorithm>
#include <cmath>

#include "core/pca/pca.hpp"
#include "core/sparse/csr_matrix.hpp"

namespace tessaloom_core::tsne {

Result<Array2<float>> principal_component_initialisation(ArrayView2<float> embedding, const TsneParams& params) {
  const std::size_t n = embedding.rows();
  TL_TRY_ASSIGN(const sparse::CsrMatrix csr, sparse::CsrMatrix::from_dense(embedding.flat(), n, embedding.cols()));
  pca::PcaParams pca_params;
  pca_params.n_components = static_cast<std::size_t>(params.n_components);
  pca_params.zero_center = true;
  pca_params.seed = params.seed;
  TL_TRY_ASSIGN(pca::PcaResult result, pca::pca(csr, pca_params, tensor::Device::cpu()));
  Array2<float> scores = std::move(result.embedding);

  // Mean and population deviation of column 0, in 32 bits, summed in row order.
  float sum = 0.0f;
  for (std::size_t i = 0; i < n; ++i) sum += scores(i, 0);
  const float mean = sum / static_cast<float>(n);
  float squares = 0.0f;
  for (std::size_t i = 0; i < n; ++i) {
    const float deviation = scores(i, 0) - mean;
    squares += deviation * deviation;
  }
  const float deviation = std::sqrt(squares / static_cast<float>(n));
  // A constant first column (identical cells) is guarded by the smallest normal float.
  const float scale = 1e-4f / std::max(deviation, 0x1p-126f);
  for (float& value : scores.flat()) value *= scale;
  return scores;
}

}  // namespace tessaloom_core::tsne

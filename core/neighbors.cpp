#include "core/neighbors.hpp"

namespace tessaloom_core::neighbors {

std::vector<float> centred(ArrayView2<float> embedding) {
  const std::size_t n = embedding.rows();
  const std::size_t d = embedding.cols();
  std::vector<double> means(d, 0.0);
  for (std::size_t i = 0; i < n; ++i) {
    const auto row = embedding.row(i);
    for (std::size_t j = 0; j < d; ++j) means[j] += static_cast<double>(row[j]);
  }
  for (double& mean : means) mean /= static_cast<double>(n);
  std::vector<float> out(checked::alloc_size(n, d));
  for (std::size_t i = 0; i < n; ++i) {
    const auto row = embedding.row(i);
    for (std::size_t j = 0; j < d; ++j) out[i * d + j] = static_cast<float>(static_cast<double>(row[j]) - means[j]);
  }
  return out;
}

}  // namespace tessaloom_core::neighbors

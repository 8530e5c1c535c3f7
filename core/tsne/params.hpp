// The parameter record shared by every t-SNE routine, exact and FFT-accelerated.
#pragma once

#include <cstdint>

namespace tessaloom_core::tsne {

// Which formulation computes the layout.
enum class TsneMethod : std::uint8_t {
  Auto,   // exact up to kExactCellLimit cells, FFT-accelerated beyond
  Exact,  // dense n x n affinities, all pairs every iteration
  Fft,    // sparse affinities, repulsion by grid interpolation and FFT convolution
};

// Most cells the exact formulation takes (and the Auto threshold): its affinities are n x n.
inline constexpr std::uint64_t kExactCellLimit = 20000;

struct TsneParams {
  std::uint64_t n_components = 2;   // columns of the layout (at least 1; 2 for the FFT method)
  std::uint64_t n_iterations = 1000;  // most gradient-descent iterations, both phases together
  std::uint64_t seed = 0;           // seed of PCA's randomized decomposition and of NN-descent
  float perplexity = 30.0f;         // target perplexity of each cell's conditional distribution, > 0
  float early_exaggeration = 12.0f;  // factor on the affinities during the first phase, > 0
  float learning_rate = 200.0f;     // step factor of the update, > 0
  TsneMethod method = TsneMethod::Auto;
};

}  // namespace tessaloom_core::tsne

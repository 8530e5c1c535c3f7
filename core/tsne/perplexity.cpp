#include "core/tsne/perplexity.hpp"

#include <algorithm>
#include <cmath>

#include "core/base/blas.hpp"
#include "core/base/checked.hpp"
#include "core/base/memory.hpp"
#include "core/base/parallel.hpp"

namespace tessaloom_core::tsne {

namespace {

// Rows whose distances exist at once in one task: a block of kRowBlock x n floats.
constexpr std::size_t kRowBlock = 32;

// Z = 0 (every kernel value underflowed) becomes 1e-8.
constexpr NormaliserFloor<float> kExactFloor{std::numeric_limits<float>::denorm_min(), 1e-8f};

// The embedding with its column means removed (means summed in 64 bits in row order, rounded, then
// scaled by 1/n in 32 bits), and the squared norms of its rows (squares rounded, summed in 64 bits).
struct CentredRows {
  std::vector<float> values;
  std::vector<float> norms;
};

CentredRows centre(ArrayView2<float> embedding) {
  const std::size_t n = embedding.rows();
  const std::size_t d = embedding.cols();
  std::vector<double> sums(d, 0.0);
  for (std::size_t i = 0; i < n; ++i) {
    const float* row = embedding.data() + i * d;
    for (std::size_t c = 0; c < d; ++c) sums[c] += row[c];
  }
  const float inverse = 1.0f / static_cast<float>(n);
  std::vector<float> means(d);
  for (std::size_t c = 0; c < d; ++c) means[c] = static_cast<float>(sums[c]) * inverse;

  CentredRows out{std::vector<float>(checked::alloc_size(n, d)), std::vector<float>(n)};
  parallel::for_ranges(n, 256, [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
      const float* row = embedding.data() + i * d;
      float* target = out.values.data() + i * d;
      double norm = 0.0;
      for (std::size_t c = 0; c < d; ++c) {
        target[c] = row[c] - means[c];
        const float square = target[c] * target[c];
        norm += square;
      }
      out.norms[i] = static_cast<float>(norm);
    }
  });
  return out;
}

}  // namespace

std::vector<float> conditional_affinities(ArrayView2<float> embedding, float perplexity) {
  const std::size_t n = embedding.rows();
  const std::size_t d = embedding.cols();
  const CentredRows x = centre(embedding);
  const float target = std::log(perplexity);
  std::vector<float> conditional = memory::zeroed_vector<float>(checked::alloc_size(n, n));

  const auto blocks = parallel::chunks(n, kRowBlock);
  parallel::for_ranges(blocks.size(), 1, [&](std::size_t first, std::size_t last) {
    std::vector<float> tile(checked::alloc_size(kRowBlock, n));  // reused by the range's blocks
    for (std::size_t b = first; b < last; ++b) {
      const auto [begin, end] = blocks[b];
      const std::size_t rows = end - begin;
      // Dot products of the block's rows with every row (n is at most the exact limit, within BLAS's int).
      blas::sgemm(blas::Op::None, blas::Op::Transpose, rows, n, d, 1.0f, x.values.data() + begin * d, d,
                  x.values.data(), d, 0.0f, tile.data(), n);
      for (std::size_t r = 0; r < rows; ++r) {
        const std::size_t i = begin + r;
        float* distances = tile.data() + r * n;
        for (std::size_t j = 0; j < n; ++j) {
          const float twice_dot = distances[j] + distances[j];
          distances[j] = std::max((x.norms[i] + x.norms[j]) - twice_dot, 0.0f);
        }
        calibrate_row<float>({distances, n}, i, target, kExactFloor, {conditional.data() + i * n, n});
      }
    }
  });
  return conditional;
}

std::vector<float> conditional_affinities_from_distances(std::span<const float> distances, std::size_t n,
                                                         float perplexity) {
  const float target = std::log(perplexity);
  std::vector<float> conditional(checked::alloc_size(n, n));
  parallel::for_ranges(n, 16, [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
      calibrate_row<float>(distances.subspan(i * n, n), i, target, kExactFloor, {conditional.data() + i * n, n});
    }
  });
  return conditional;
}

void joint_probabilities(std::span<float> conditional, std::size_t n) {
  const float denominator = static_cast<float>(n) + static_cast<float>(n);
  // Square tiles on and above the diagonal; each pair of mirrored entries belongs to one tile.
  constexpr std::size_t kTile = 128;
  const std::size_t tiles = (n + kTile - 1) / kTile;
  parallel::for_ranges(tiles, 1, [&](std::size_t first, std::size_t last) {
    for (std::size_t ti = first; ti < last; ++ti) {
      for (std::size_t tj = ti; tj < tiles; ++tj) {
        const std::size_t i_end = std::min(n, (ti + 1) * kTile);
        const std::size_t j_end = std::min(n, (tj + 1) * kTile);
        for (std::size_t i = ti * kTile; i < i_end; ++i) {
          for (std::size_t j = ti == tj ? i : tj * kTile; j < j_end; ++j) {
            float& upper = conditional[i * n + j];
            float& lower = conditional[j * n + i];
            const float joint = (upper + lower) / denominator;
            upper = joint;
            lower = joint;
          }
        }
      }
    }
  });
}

}  // namespace tessaloom_core::tsne

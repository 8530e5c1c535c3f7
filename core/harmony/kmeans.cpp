// The first centroids of Harmony's clustering: k-means++ seeding, then exactly ten Lloyd rounds.
//
// Seeding draws the first centre uniformly and each further one with probability proportional to
// its squared distance from the nearest centre chosen so far (the running minima kept per cell).
// A Lloyd round assigns every cell to its nearest centre and moves each centre with cells to their
// mean; a centre without cells keeps its place. The nearest centre is the one of the in-order squared
// distances, but found through a matrix product (see NearestCentres).
#include <cmath>
#include <limits>

#include "core/base/blas.hpp"
#include "core/base/checked.hpp"
#include "core/base/parallel.hpp"
#include "core/harmony/clustering.hpp"

namespace tessaloom_core::harmony {

namespace {

// The seeding stream's seed is the caller's XOR this 32-bit constant (zero-extended).
constexpr std::uint64_t kSeedingSalt = 0x9E3779B9;
constexpr std::size_t kLloydRounds = 10;
// Cells per task of the Lloyd sums: fixed, so the centres do not depend on the pool.
constexpr std::size_t kSumChunk = 4096;
// The transposed centres are padded to whole multiples of this many (the widest vector of floats).
constexpr std::size_t kCentreLanes = 16;
// Cells per task of the seeding's distance updates.
constexpr std::size_t kSeedingChunk = 2048;

// Squared distances of one cell to every centre (centres given transposed, d x `width`, the width K
// padded to whole vectors so that no row needs a remainder loop), each summed over the dimensions in
// order; vectorised across the centres.
[[gnu::target_clones("avx512f", "avx2", "default")]]
void distances_to_centres(const float* __restrict z, const float* __restrict centres_t, std::size_t d,
                          std::size_t width, float* __restrict out) {
  for (std::size_t c = 0; c < width; ++c) out[c] = 0.0f;
  for (std::size_t j = 0; j < d; ++j) {
    const float zj = z[j];
    const float* row = centres_t + j * width;
    for (std::size_t c = 0; c < width; ++c) {
      const float diff = zj - row[c];
      out[c] += diff * diff;
    }
  }
}

// Squared distance of two rows, summed over the dimensions in order as distances_to_centres sums it.
float squared_distance(const float* a, const float* b, std::size_t d) {
  float sum = 0.0f;
  for (std::size_t j = 0; j < d; ++j) {
    const float diff = a[j] - b[j];
    sum += diff * diff;
  }
  return sum;
}

// |z|^2 + |c|^2 - 2 z.c for every centre, in 64 bits.
[[gnu::target_clones("avx512f", "avx2", "default")]]
void approximate(double cell_norm, const double* __restrict centre_norms, const float* __restrict products,
                 std::size_t k, double* __restrict out) {
  for (std::size_t c = 0; c < k; ++c) out[c] = (cell_norm + centre_norms[c]) - 2.0 * static_cast<double>(products[c]);
}

// Lowers minimum[i] to the squared distance of cell i to the centre where that is smaller (a NaN
// distance keeps the minimum), for the cells of a range: the embedding given transposed (d x n), so
// that the sums of a range of cells, each over the dimensions in order, run side by side.
[[gnu::target_clones("avx512f", "avx2", "default")]]
void lower_minima(const float* __restrict z_t, std::size_t n, std::size_t d, const float* __restrict centre,
                  std::size_t begin, std::size_t end, float* __restrict sums, float* __restrict minimum) {
  const std::size_t length = end - begin;
  for (std::size_t i = 0; i < length; ++i) sums[i] = 0.0f;
  for (std::size_t j = 0; j < d; ++j) {
    const float cj = centre[j];
    const float* column = z_t + j * n + begin;
    for (std::size_t i = 0; i < length; ++i) {
      const float diff = column[i] - cj;
      sums[i] += diff * diff;
    }
  }
  for (std::size_t i = 0; i < length; ++i) {
    const float current = minimum[begin + i];
    minimum[begin + i] = sums[i] < current ? sums[i] : current;
  }
}

// The nearest centre: a later one wins only when strictly closer; NaN distances never win, and a
// cell with no comparable distance goes to centre 0.
std::size_t nearest(const float* distances, std::size_t k) {
  std::size_t best = 0;
  float best_distance = std::numeric_limits<float>::infinity();
  for (std::size_t c = 0; c < k; ++c) {
    if (distances[c] < best_distance) {
      best = c;
      best_distance = distances[c];
    }
  }
  return best;
}

// The nearest centres of ranges of cells, each the one the in-order distances to every centre
// choose, found through a matrix product: |z|^2 + |c|^2 - 2 z.c approximates each squared distance,
// and both it and the in-order sum lie within unit (|z| + max |c|)^2 of the exact value (a bound on
// the rounding of a sum of d + 3 terms of magnitude at most (|z| + |c|)^2, with room to spare). Every
// centre at the smallest in-order distance is therefore within twice that of the smallest
// approximation; only those are summed in order. A cell with an approximation that is not finite is scanned in full.
struct NearestCentres {
  ArrayView2<float> z;
  std::span<const double> cell_norms;  // |z_i|^2
  const Array2<float>* centres;        // K x d
  const Array2<float>* centres_t;      // d x width, padded
  std::vector<double> centre_norms;    // |c|^2
  double largest_centre_length = 0.0;  // max |c|

  // After the centres moved.
  void prepare() {
    const std::size_t k = centres->rows();
    centre_norms.assign(k, 0.0);
    largest_centre_length = 0.0;
    for (std::size_t c = 0; c < k; ++c) {
      double squares = 0.0;
      for (const float v : centres->row(c)) squares += static_cast<double>(v) * v;
      centre_norms[c] = squares;
      largest_centre_length = std::fmax(largest_centre_length, std::sqrt(squares));
    }
  }

  // out[i - begin] for the cells begin..end.
  void find(std::size_t begin, std::size_t end, std::uint32_t* out) const {
    const std::size_t k = centres->rows();
    const std::size_t d = z.cols();
    const std::size_t width = centres_t->cols();
    const std::size_t m = end - begin;
    std::vector<float> products(m * k);
    std::vector<double> approximations(k);
    std::vector<float> distances(width);
    blas::sgemm(blas::Op::None, blas::Op::Transpose, m, k, d, 1.0f, z.row(begin).data(), d, centres->data(), d, 0.0f,
                products.data(), k);
    const double unit = 0x1.0p-24 * 8.0 * static_cast<double>(d + 4);
    for (std::size_t i = 0; i < m; ++i) {
      const float* row = z.row(begin + i).data();
      const double cell_norm = cell_norms[begin + i];
      approximate(cell_norm, centre_norms.data(), products.data() + i * k, k, approximations.data());
      double smallest = std::numeric_limits<double>::infinity();
      double poison = 0.0;  // NaN once an approximation is not finite
      for (std::size_t c = 0; c < k; ++c) {
        const double a = approximations[c];
        smallest = a < smallest ? a : smallest;
        poison += a - a;
      }
      if (poison != 0.0 || !std::isfinite(smallest)) {
        distances_to_centres(row, centres_t->data(), d, width, distances.data());
        out[i] = static_cast<std::uint32_t>(nearest(distances.data(), k));
        continue;
      }
      const double length = std::sqrt(cell_norm) + largest_centre_length;
      const double bound = smallest + 2.0 * unit * length * length;
      std::size_t best = 0;
      float best_distance = std::numeric_limits<float>::infinity();
      for (std::size_t c = 0; c < k; ++c) {
        if (approximations[c] > bound) continue;
        const float exact = squared_distance(row, centres->row(c).data(), d);
        if (exact < best_distance) {
          best = c;
          best_distance = exact;
        }
      }
      out[i] = static_cast<std::uint32_t>(best);
    }
  }
};

// The seeded centres' rows of z, in the order chosen (repeats allowed).
std::vector<std::size_t> seed_centres(ArrayView2<float> z, std::size_t k, std::uint64_t seed) {
  const std::size_t n = z.rows();
  const std::size_t d = z.cols();
  SplitMix64 stream(seed ^ kSeedingSalt);
  std::vector<std::size_t> chosen;
  chosen.reserve(k);
  chosen.push_back(static_cast<std::size_t>(stream.next() % n));
  if (k < 2) return chosen;
  std::vector<float> minimum(n, std::numeric_limits<float>::infinity());
  std::vector<float> z_t(checked::alloc_size(n, d));
  parallel::for_ranges(n, 4096, [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
      for (std::size_t j = 0; j < d; ++j) z_t[j * n + i] = z(i, j);
    }
  });
  const std::vector<parallel::Range> ranges = parallel::chunks(n, kSeedingChunk);
  while (chosen.size() < k) {
    const float* centre = z.row(chosen.back()).data();
    parallel::for_each_index(ranges.size(), [&](std::size_t r) {
      float sums[kSeedingChunk];
      lower_minima(z_t.data(), n, d, centre, ranges[r].begin, ranges[r].end, sums, minimum.data());
    });
    float total = -0.0f;
    for (const float m : minimum) total += m;
    float target = stream.next_unit() * std::fmax(total, 1e-30f);
    std::size_t next = 0;
    for (std::size_t i = 0; i < n; ++i) {
      target -= minimum[i];
      if (target <= 0.0f) {
        next = i;
        break;
      }
    }
    chosen.push_back(next);
  }
  return chosen;
}

}  // namespace

Array2<float> kmeans_centroids(ArrayView2<float> z, std::size_t n_clusters, std::uint64_t seed) {
  const std::size_t n = z.rows();
  const std::size_t d = z.cols();
  const std::size_t k = n_clusters;
  Array2<float> centres(k, d);
  const std::size_t width = (k + kCentreLanes - 1) / kCentreLanes * kCentreLanes;
  Array2<float> centres_t(d, width);
  const std::vector<std::size_t> chosen = seed_centres(z, k, seed);
  for (std::size_t c = 0; c < k; ++c) {
    const std::span<const float> row = z.row(chosen[c]);
    std::copy(row.begin(), row.end(), centres.row(c).begin());
  }

  std::vector<double> cell_norms(n);
  parallel::for_ranges(n, 4096, [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
      double squares = 0.0;
      for (const float v : z.row(i)) squares += static_cast<double>(v) * v;
      cell_norms[i] = squares;
    }
  });
  NearestCentres finder{z, cell_norms, &centres, &centres_t, {}, 0.0};

  const std::vector<parallel::Range> chunks = parallel::chunks(n, kSumChunk);
  std::vector<float> sums(checked::alloc_size(chunks.size(), checked::alloc_size(k, d)));
  std::vector<std::uint32_t> counts(checked::alloc_size(chunks.size(), k));
  for (std::size_t round = 0; round < kLloydRounds; ++round) {
    for (std::size_t c = 0; c < k; ++c) {
      for (std::size_t j = 0; j < d; ++j) centres_t(j, c) = centres(c, j);
    }
    finder.prepare();
    parallel::for_each_index(chunks.size(), [&](std::size_t t) {
      float* sum = sums.data() + t * k * d;
      std::uint32_t* count = counts.data() + t * k;
      std::fill(sum, sum + k * d, 0.0f);
      std::fill(count, count + k, 0u);
      std::vector<std::uint32_t> assigned(chunks[t].size());
      finder.find(chunks[t].begin, chunks[t].end, assigned.data());
      for (std::size_t i = chunks[t].begin; i < chunks[t].end; ++i) {
        const float* row = z.row(i).data();
        const std::size_t c = assigned[i - chunks[t].begin];
        ++count[c];
        float* target = sum + c * d;
        for (std::size_t j = 0; j < d; ++j) target[j] += row[j];
      }
    });
    // Chunks added in order, then each centre with cells moved to their mean.
    parallel::for_ranges(k, 1, [&](std::size_t begin, std::size_t end) {
      std::vector<float> total(d);
      for (std::size_t c = begin; c < end; ++c) {
        std::uint32_t cells = 0;
        std::fill(total.begin(), total.end(), 0.0f);
        for (std::size_t t = 0; t < chunks.size(); ++t) {
          cells += counts[t * k + c];
          const float* sum = sums.data() + (t * k + c) * d;
          for (std::size_t j = 0; j < d; ++j) total[j] += sum[j];
        }
        if (cells == 0) continue;
        const auto divisor = static_cast<float>(cells);
        for (std::size_t j = 0; j < d; ++j) centres(c, j) = total[j] / divisor;
      }
    });
  }
  return centres;
}

}  // namespace tessaloom_core::harmony

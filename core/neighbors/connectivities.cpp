#include "core/neighbors/connectivities.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <span>
#include <string>

#include "core/base/format.hpp"
#include "core/base/parallel.hpp"

namespace tessaloom_core::neighbors {

namespace {

constexpr int kBisectionSteps = 64;
constexpr double kBisectionTolerance = 1e-5;
constexpr float kLargestFloat = std::numeric_limits<float>::max();
// sigma never drops below this fraction of the mean neighbour distance.
constexpr float kScaleFloor = 0.001f;
// Rows per task of the row-wise passes. Each row is computed on its own and written to its own
// place, so the split over the pool changes no value.
constexpr std::size_t kRowsPerTask = 256;

Status validate(const KnnGraph& graph) {
  const std::size_t n = graph.distances.rows();
  const std::size_t k = graph.distances.cols();
  if (graph.indices.rows() != n || graph.indices.cols() != k) {
    return Error::shape("distances shaped " + format::shape_text(graph.indices.rows(), graph.indices.cols()),
                        format::shape_text(n, k));
  }
  if (n == 0 || k == 0) {
    return Error::shape("a neighbour graph with at least one cell and one neighbour",
                        std::to_string(n) + " x " + std::to_string(k));
  }
  for (const std::uint32_t id : graph.indices.flat()) {
    if (id >= n) return Error::shape("neighbour ids below " + std::to_string(n), "an out-of-range neighbour id");
  }
  return {};
}

// The membership of a neighbour at distance d: 1 within rho, then exponential decay with scale sigma.
float membership(float distance, float rho, float sigma) {
  const float excess = distance - rho;
  if (excess <= 0.0f) return 1.0f;
  return std::exp(-excess / sigma);
}

// sigma of one row by bisection towards sum of memberships = target; a NaN sum only ever raises
// the lower bound, so sigma then doubles at every step.
float bisect_scale(std::span<const float> row, float rho, double target) {
  float lo = 0.0f;
  float hi = kLargestFloat;
  float sigma = 1.0f;
  for (int step = 0; step < kBisectionSteps; ++step) {
    float psum = 0.0f;
    for (const float distance : row) psum += membership(distance, rho, sigma);
    if (std::abs(static_cast<double>(psum) - target) < kBisectionTolerance) break;
    if (static_cast<double>(psum) > target) {
      hi = sigma;
      sigma = (sigma + lo) * 0.5f;
    } else {
      lo = sigma;
      sigma = hi < kLargestFloat ? (sigma + hi) * 0.5f : sigma + sigma;
    }
  }
  return sigma;
}

// One stored entry of a weight list: a column (or source row) id and its weight.
struct Weighted {
  std::uint32_t id;
  float weight;
};

// Rows of weight lists stored back to back: row i is entries[offsets[i], offsets[i + 1]).
struct WeightLists {
  std::vector<std::size_t> offsets;
  std::vector<Weighted> entries;
};

// Lengths of rows into offsets: offsets[i + 1] = offsets[i] + lengths[i].
std::vector<std::size_t> offsets_of(std::span<const std::size_t> lengths) {
  std::vector<std::size_t> offsets(lengths.size() + 1, 0);
  for (std::size_t i = 0; i < lengths.size(); ++i) offsets[i + 1] = offsets[i] + lengths[i];
  return offsets;
}

// w_ij for every listed neighbour j != i, each row sorted by column id; weights that underflow to 0
// are dropped. Rows are weighed in k slots each on the pool, then packed back to back.
WeightLists directed_weights(const KnnGraph& graph, const Smoothing& smoothing) {
  const std::size_t n = graph.indices.rows();
  const std::size_t k = graph.indices.cols();
  std::vector<Weighted> slots(graph.indices.size());
  std::vector<std::size_t> lengths(n);
  parallel::for_ranges(n, kRowsPerTask, [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
      const auto ids = graph.indices.row(i);
      const auto distances = graph.distances.row(i);
      const float rho = smoothing.rho[i];
      const float sigma = smoothing.sigma[i];
      Weighted* row = slots.data() + i * k;
      std::size_t length = 0;
      for (std::size_t c = 0; c < ids.size(); ++c) {
        if (ids[c] == i) continue;
        const float weight = sigma == 0.0f ? 1.0f : membership(distances[c], rho, sigma);
        if (weight == 0.0f) continue;
        row[length++] = {ids[c], weight};
      }
      std::sort(row, row + length, [](const Weighted& a, const Weighted& b) { return a.id < b.id; });
      lengths[i] = length;
    }
  });
  WeightLists out{offsets_of(lengths), {}};
  out.entries.resize(out.offsets.back());
  parallel::for_ranges(n, kRowsPerTask, [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
      std::copy_n(slots.data() + i * k, lengths[i], out.entries.data() + out.offsets[i]);
    }
  });
  return out;
}

// The transpose: list j holds (i, w_ij) for every directed entry naming j. Filled in ascending i,
// so every list is already sorted by source id.
WeightLists transpose(const WeightLists& directed, std::size_t n) {
  WeightLists out;
  out.offsets.assign(n + 1, 0);
  for (const Weighted& entry : directed.entries) ++out.offsets[entry.id + 1];
  for (std::size_t j = 0; j < n; ++j) out.offsets[j + 1] += out.offsets[j];
  out.entries.resize(directed.entries.size());
  std::vector<std::size_t> cursor(out.offsets.begin(), out.offsets.end() - 1);
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t e = directed.offsets[i]; e < directed.offsets[i + 1]; ++e) {
      const Weighted& entry = directed.entries[e];
      out.entries[cursor[entry.id]++] = {static_cast<std::uint32_t>(i), entry.weight};
    }
  }
  return out;
}

// Walks row i of the fuzzy union a + b - a * b of the directed weights (a) and their transpose (b),
// a merge of two id-sorted lists where an id missing from one side counts as weight 0, calling
// emit(id, value) for every entry in order.
template <class Emit>
void union_row(const WeightLists& directed, const WeightLists& transposed, std::size_t i, Emit&& emit) {
  std::size_t d = directed.offsets[i];
  const std::size_t d_end = directed.offsets[i + 1];
  std::size_t t = transposed.offsets[i];
  const std::size_t t_end = transposed.offsets[i + 1];
  while (d < d_end || t < t_end) {
    std::uint32_t id;
    float a = 0.0f;
    float b = 0.0f;
    if (d < d_end && (t == t_end || directed.entries[d].id <= transposed.entries[t].id)) {
      id = directed.entries[d].id;
      a = directed.entries[d++].weight;
      if (t < t_end && transposed.entries[t].id == id) b = transposed.entries[t++].weight;
    } else {
      id = transposed.entries[t].id;
      b = transposed.entries[t++].weight;
    }
    emit(id, (a + b) - (a * b));
  }
}

// The union as a CSR matrix: row lengths first, then every row written in its place, both on the
// pool.
Result<sparse::CsrMatrix> symmetrise(const WeightLists& directed, std::size_t n) {
  const WeightLists transposed = transpose(directed, n);
  // A row of the union can outgrow 32 bits only through its transposed half; the matrix's own offset
  // checks refuse such a graph, but it is counted in full first.
  std::vector<std::size_t> lengths(n);
  parallel::for_ranges(n, kRowsPerTask, [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
      std::size_t length = 0;
      union_row(directed, transposed, i, [&](std::uint32_t, float) { ++length; });
      lengths[i] = length;
    }
  });
  const std::vector<std::size_t> offsets = offsets_of(lengths);
  std::vector<std::uint32_t> indices(offsets.back());
  std::vector<float> values(offsets.back());
  parallel::for_ranges(n, kRowsPerTask, [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
      std::size_t position = offsets[i];
      union_row(directed, transposed, i, [&](std::uint32_t id, float value) {
        indices[position] = id;
        values[position] = value;
        ++position;
      });
    }
  });
  // 2^32 entries or more wrap here and are refused by the matrix's own offset checks.
  std::vector<std::uint32_t> indptr(n + 1);
  for (std::size_t i = 0; i <= n; ++i) indptr[i] = static_cast<std::uint32_t>(offsets[i]);
  return sparse::CsrMatrix::create(std::move(indptr), std::move(indices), std::move(values), n);
}

}  // namespace

Smoothing smooth_knn_distances(ArrayView2<float> distances) {
  const std::size_t n = distances.rows();
  const std::size_t k = distances.cols();
  const double target = std::log2(static_cast<double>(k + 1));
  float total = 0.0f;
  for (const float distance : distances.flat()) total += distance;
  const float mean_all = total / static_cast<float>(n * k);

  Smoothing out{std::vector<float>(n), std::vector<float>(n)};
  parallel::for_ranges(n, kRowsPerTask, [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
      const auto row = distances.row(i);
      float rho = 0.0f;
      for (const float distance : row) {
        if (distance > 0.0f) {
          rho = distance;
          break;
        }
      }
      const float sigma = bisect_scale(row, rho, target);
      float row_sum = 0.0f;
      for (const float distance : row) row_sum += distance;
      // The floor divides by k + 1, not k; a row without a positive distance uses the global mean.
      const float mean = rho > 0.0f ? row_sum / static_cast<float>(k + 1) : mean_all;
      out.sigma[i] = std::fmax(sigma, kScaleFloor * mean);  // a NaN sigma yields the floor
      out.rho[i] = rho;
    }
  });
  return out;
}

Result<sparse::CsrMatrix> connectivities(const KnnGraph& graph) {
  TL_TRY(validate(graph));
  const Smoothing smoothing = smooth_knn_distances(graph.distances.view());
  return symmetrise(directed_weights(graph, smoothing), graph.indices.rows());
}

}  // namespace tessaloom_core::neighbors

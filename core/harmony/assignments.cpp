// Soft assignments of Harmony's clustering: the affinities exp(-D / sigma), their normalisation, the
// observed batch masses, the penalised block updates and the objective.
#include <cmath>
#include <numeric>

#include "core/base/checked.hpp"
#include "core/base/float_exp_log.hpp"
#include "core/base/parallel.hpp"
#include "core/harmony/clustering.hpp"

namespace tessaloom_core::harmony {

namespace {

constexpr float kSmallestSum = 1e-30f;
// Cells per task of every sum over cells: fixed, so no result depends on the pool.
constexpr std::size_t kCellChunk = 1024;

[[gnu::target_clones("avx512f", "avx2", "default")]]
void exp_of_negated(const float* __restrict distances, std::size_t count, float sigma, float* __restrict out) {
  for (std::size_t e = 0; e < count; ++e) out[e] = float_math::exp_float(-distances[e] / sigma);
}

// r ln r for r > 0, else 0 (zero, negative and NaN entries are skipped).
[[gnu::target_clones("avx512f", "avx2", "default")]]
void r_log_r(const float* __restrict r, std::size_t count, float* __restrict out) {
  for (std::size_t e = 0; e < count; ++e) {
    const float value = r[e];
    const bool positive = value > 0.0f;
    out[e] =
        float_math::select(positive, value * float_math::log_float(float_math::select(positive, value, 1.0f)), 0.0f);
  }
}

// Rows of assignments from their terms: each divided by max(its sum, 1e-30), the sum taken in cluster
// order. The rows of a group are summed side by side, so their sums do not wait on one another.
constexpr std::size_t kRowGroup = 8;

void normalise_rows(float* const* rows, std::size_t count, std::size_t k) {
  float sums[kRowGroup] = {};
  for (std::size_t c = 0; c < k; ++c) {
    for (std::size_t r = 0; r < count; ++r) sums[r] += rows[r][c];
  }
  for (std::size_t r = 0; r < count; ++r) {
    const float divisor = std::fmax(sums[r], kSmallestSum);
    for (std::size_t c = 0; c < k; ++c) rows[r][c] /= divisor;
  }
}

// Adds a cell's row of assignments into its batch's row of a B x K sum.
void add_to_batch(float* sums, const float* row, std::uint32_t label, std::size_t k) {
  float* target = sums + static_cast<std::size_t>(label) * k;
  for (std::size_t c = 0; c < k; ++c) target[c] += row[c];
}

// The B x K sums of fixed chunks (`stride` = B x K values each), added in chunk order.
Array2<float> chunk_total(const std::vector<float>& partial, std::size_t n_chunks, std::size_t n_batches,
                          std::size_t k) {
  const std::size_t stride = n_batches * k;
  Array2<float> total(n_batches, k);
  for (std::size_t t = 0; t < n_chunks; ++t) {
    const float* sums = partial.data() + t * stride;
    for (std::size_t e = 0; e < stride; ++e) total.flat()[e] += sums[e];
  }
  return total;
}

// Per batch and cluster (B x K), the assignments of the cells cells[begin..end) (or of all cells
// begin..end when `cells` is empty), summed over fixed chunks that are added in order.
Array2<float> masses_by_batch(ArrayView2<float> r, std::span<const std::uint32_t> labels,
                              std::span<const std::uint32_t> cells, std::size_t begin, std::size_t end,
                              std::size_t n_batches) {
  const std::size_t k = r.cols();
  const std::vector<parallel::Range> chunks = parallel::chunks(end - begin, kCellChunk);
  const std::size_t stride = checked::alloc_size(n_batches, k);
  std::vector<float> partial(checked::alloc_size(chunks.size(), stride), 0.0f);
  parallel::for_each_index(chunks.size(), [&](std::size_t t) {
    float* sums = partial.data() + t * stride;
    for (std::size_t position = begin + chunks[t].begin; position < begin + chunks[t].end; ++position) {
      const std::size_t cell = cells.empty() ? position : cells[position];
      add_to_batch(sums, r.row(cell).data(), labels[cell], k);
    }
  });
  return chunk_total(partial, chunks.size(), n_batches, k);
}

// O += factor C and E += (factor c_k) p_b for a block's masses C (B x K), c_k = sum over b of C[b][k].
void apply_block_masses(ClusteringState& state, const BatchDesign& batches, const Array2<float>& block, float factor) {
  const std::size_t k = state.observed.rows();
  const std::size_t n_batches = batches.n_batches();
  for (std::size_t c = 0; c < k; ++c) {
    float cluster = 0.0f;
    for (std::size_t b = 0; b < n_batches; ++b) cluster += block(b, c);
    for (std::size_t b = 0; b < n_batches; ++b) {
      state.observed(c, b) = state.observed(c, b) + factor * block(b, c);
      state.expected(c, b) = state.expected(c, b) + (factor * cluster) * batches.proportions[b];
    }
  }
}

}  // namespace

std::size_t block_count(float block_size) {
  const float blocks = std::ceil(1.0f / block_size);
  return std::max<std::size_t>(checked::saturating_cast<std::size_t>(blocks), 1);
}

void affinities_of(ArrayView2<float> distances, float sigma, Array2<float>& out) {
  ensure_shape(out, distances.rows(), distances.cols());
  const std::size_t k = std::max<std::size_t>(distances.cols(), 1);
  parallel::for_ranges(distances.rows(), std::max<std::size_t>(1, 16384 / k), [&](std::size_t begin, std::size_t end) {
    exp_of_negated(distances.data() + begin * distances.cols(), (end - begin) * distances.cols(), sigma,
                   out.data() + begin * distances.cols());
  });
}

Array2<float> softmax_over_clusters(ArrayView2<float> affinities) {
  Array2<float> r = copy_of(affinities);
  const std::size_t k = affinities.cols();
  parallel::for_ranges(r.rows(), std::max<std::size_t>(kRowGroup, 16384 / std::max<std::size_t>(k, 1)),
                       [&](std::size_t begin, std::size_t end) {
                         float* rows[kRowGroup];
                         for (std::size_t first = begin; first < end; first += kRowGroup) {
                           const std::size_t count = std::min(kRowGroup, end - first);
                           for (std::size_t g = 0; g < count; ++g) rows[g] = r.row(first + g).data();
                           normalise_rows(rows, count, k);
                         }
                       });
  return r;
}

Array2<float> batch_counts(ArrayView2<float> assignments, std::span<const std::uint32_t> labels,
                           std::size_t n_batches) {
  const Array2<float> by_batch = masses_by_batch(assignments, labels, {}, 0, assignments.rows(), n_batches);
  Array2<float> observed(assignments.cols(), n_batches);
  for (std::size_t b = 0; b < n_batches; ++b) {
    for (std::size_t c = 0; c < assignments.cols(); ++c) observed(c, b) = by_batch(b, c);
  }
  return observed;
}

void update_r(ClusteringState& state, const BatchDesign& batches, std::size_t n_blocks, SplitMix64& stream) {
  const std::size_t n = state.assignments.rows();
  const std::size_t k = state.assignments.cols();
  const std::size_t n_batches = batches.n_batches();
  const std::size_t length = std::max<std::size_t>((n + n_blocks - 1) / n_blocks, 1);

  // A fresh permutation by Fisher-Yates from the end.
  std::vector<std::uint32_t> order(n);
  std::iota(order.begin(), order.end(), 0u);
  for (std::size_t m = n; m >= 2; --m) std::swap(order[m - 1], order[stream.next() % m]);

  Array2<float> penalty(n_batches, k);  // P transposed: per batch, its penalty in every cluster
  for (std::size_t begin = 0; begin < n; begin += length) {
    const std::size_t end = std::min(n, begin + length);
    const Array2<float> removed =
        masses_by_batch(state.assignments.view(), batches.labels, order, begin, end, n_batches);
    apply_block_masses(state, batches, removed, -1.0f);
    for (std::size_t c = 0; c < k; ++c) {
      for (std::size_t b = 0; b < n_batches; ++b) {
        // Expected over observed; fmaxf turns a NaN ratio into the bound.
        const float ratio = (state.expected(c, b) + 1.0f) / (state.observed(c, b) + 1.0f);
        penalty(b, c) = std::pow(std::fmax(ratio, 1e-30f), batches.theta[b]);
      }
    }
    // New rows from the affinities and the penalty, and their masses, in one pass over fixed chunks.
    const std::vector<parallel::Range> chunks = parallel::chunks(end - begin, kCellChunk);
    std::vector<float> partial(checked::alloc_size(chunks.size(), n_batches * k), 0.0f);
    parallel::for_each_index(chunks.size(), [&](std::size_t t) {
      float* sums = partial.data() + t * n_batches * k;
      float* rows[kRowGroup];
      for (std::size_t first = begin + chunks[t].begin; first < begin + chunks[t].end; first += kRowGroup) {
        const std::size_t count = std::min(kRowGroup, begin + chunks[t].end - first);
        for (std::size_t g = 0; g < count; ++g) {
          const std::uint32_t cell = order[first + g];
          const float* affinity = state.affinities.row(cell).data();
          const float* weight = penalty.row(batches.labels[cell]).data();
          float* row = state.assignments.row(cell).data();
          for (std::size_t c = 0; c < k; ++c) row[c] = affinity[c] * weight[c];
          rows[g] = row;
        }
        normalise_rows(rows, count, k);
        for (std::size_t g = 0; g < count; ++g) add_to_batch(sums, rows[g], batches.labels[order[first + g]], k);
      }
    });
    const Array2<float> added = chunk_total(partial, chunks.size(), n_batches, k);
    apply_block_masses(state, batches, added, 1.0f);
  }
}

float kmeans_objective(const ClusteringState& state, const BatchDesign& batches, float sigma) {
  const std::size_t n = state.assignments.rows();
  const std::size_t k = state.assignments.cols();
  const std::size_t n_batches = batches.n_batches();
  // X transposed (B x K): theta_b ln((O + 1) / (E + 1)).
  Array2<float> diversity(n_batches, k);
  for (std::size_t c = 0; c < k; ++c) {
    for (std::size_t b = 0; b < n_batches; ++b) {
      diversity(b, c) = batches.theta[b] * std::log((state.observed(c, b) + 1.0f) / (state.expected(c, b) + 1.0f));
    }
  }
  struct Totals {
    float distortion = 0.0f;
    float entropy = 0.0f;
    float diversity = 0.0f;
  };
  const std::vector<parallel::Range> chunks = parallel::chunks(n, kCellChunk);
  std::vector<Totals> partial(chunks.size());
  parallel::for_each_index(chunks.size(), [&](std::size_t t) {
    Totals totals;
    std::vector<float> logs(k);
    for (std::size_t i = chunks[t].begin; i < chunks[t].end; ++i) {
      const float* r = state.assignments.row(i).data();
      const float* d = state.distances.row(i).data();
      const float* x = diversity.row(batches.labels[i]).data();
      r_log_r(r, k, logs.data());
      float distortion = 0.0f;
      float entropy = 0.0f;
      float cell_diversity = 0.0f;
      for (std::size_t c = 0; c < k; ++c) {
        distortion += r[c] * d[c];
        entropy += logs[c];
        cell_diversity += r[c] * x[c];
      }
      totals.distortion += distortion;
      totals.entropy += -entropy;
      totals.diversity += cell_diversity;
    }
    partial[t] = totals;
  });
  Totals all;
  for (const Totals& t : partial) {
    all.distortion += t.distortion;
    all.entropy += t.entropy;
    all.diversity += t.diversity;
  }
  return all.distortion + sigma * all.entropy + sigma * all.diversity;
}

}  // namespace tessaloom_core::harmony

// Stochastic gradient descent of the UMAP cross-entropy on the layout.
//
// An edge (h, t) with firing period p is sampled once every p epochs: it pulls both endpoints
// together along the gradient of log(1 / (1 + a d^(2b))), coefficient -2ab d^(2(b-1)) / (1 + a d^(2b))
// per unit of difference, and then pushes its head away from vertices drawn uniformly at random, a
// repulsion of coefficient 2b / ((0.001 + d^2)(1 + a d^(2b))), about negative_sample_rate times per
// firing as kept by a per-edge clock. Every gradient component is clipped to [-4, 4] and scaled by
// the step size, which falls linearly from the learning rate over the epochs.
//
// The serial optimiser runs the edges in order with one Taus88 stream per vertex (an edge draws from
// its head's). The multi-core one cuts the edges into fixed chunks run concurrently, each with a
// stream of its own per epoch; the shared layout is read and written only through relaxed 32-bit
// atomic loads and stores, so concurrent chunks may see stale coordinates or overwrite each other's
// moves (as the method tolerates) without a data race.
#include <atomic>
#include <cmath>
#include <cstdint>
#include <limits>
#include <math.h>
#include <stdexcept>
#include <vector>

#include "core/base/checked.hpp"
#include "core/base/parallel.hpp"
#include "core/umap/taus88.hpp"
#include "core/umap/umap.hpp"

namespace tessaloom_core::umap {

namespace {

constexpr float kGradientClip = 4.0f;
constexpr float kRepulsionEpsilon = 0.001f;
constexpr std::size_t kMinChunkEdges = 2048;
constexpr std::size_t kChunksPerThread = 8;

// NaN passes through, as a comparison-based clamp gives.
float clip(float value) {
  if (value < -kGradientClip) return -kGradientClip;
  if (value > kGradientClip) return kGradientClip;
  return value;
}

// The caller's layout, read and written in place by the one thread that runs.
struct OwnedLayout {
  float* values;
  float load(std::size_t i) const { return values[i]; }
  void store(std::size_t i, float value) const { values[i] = value; }
};

// The layout shared by concurrent chunks: single 32-bit relaxed accesses, never a read-modify-write.
struct SharedLayout {
  float* values;
  float load(std::size_t i) const { return std::atomic_ref<float>(values[i]).load(std::memory_order_relaxed); }
  void store(std::size_t i, float value) const {
    std::atomic_ref<float>(values[i]).store(value, std::memory_order_relaxed);
  }
};

// The two ways of evaluating the attraction coefficient -2ab d2^(b-1) / (a d2^b + 1), d2 > 0.
struct SerialAttraction {
  float operator()(float d2, float a, float b) const {
    return ((a * -2.0f) * b) * powf(d2, b - 1.0f) / (a * powf(d2, b) + 1.0f);
  }
};
struct ParallelAttraction {
  float operator()(float d2, float a, float b) const {
    const float power = powf(d2, b);
    return ((power / d2) * (b * (a * -2.0f))) / (power * a + 1.0f);
  }
};

// What one epoch's edge pass needs besides the per-edge clocks.
struct Descent {
  std::size_t dims;
  std::uint32_t n_vertices;
  std::uint64_t negative_sample_rate;
  CurveParams curve;
  const std::uint32_t* head;
  const std::uint32_t* tail;
  const double* epochs_per_sample;
  const double* negative_interval;
};

template <class Layout>
float squared_distance(const Layout& layout, std::size_t first, std::size_t second, std::size_t dims) {
  float sum = 0.0f;
  for (std::size_t d = 0; d < dims; ++d) {
    const float diff = layout.load(first + d) - layout.load(second + d);
    sum += diff * diff;
  }
  return sum;
}

// Edge e in epoch `epoch` with step size alpha: attraction when it is due, then its negative samples,
// drawn from `generator_of(head)`.
template <class Layout, class Attraction, class GeneratorOf>
void process_edge(const Descent& s, const Layout& layout, std::size_t e, std::uint64_t epoch, float alpha,
                  double& next_positive, double& next_negative, GeneratorOf&& generator_of) {
  const double now = static_cast<double>(epoch);
  if (next_positive > now) return;
  const std::uint32_t h = s.head[e];
  const std::size_t dims = s.dims;
  const std::size_t hb = static_cast<std::size_t>(h) * dims;
  const std::size_t tb = static_cast<std::size_t>(s.tail[e]) * dims;
  const float a = s.curve.a;
  const float b = s.curve.b;

  const float d2 = squared_distance(layout, hb, tb, dims);
  const float attraction = d2 > 0.0f ? Attraction{}(d2, a, b) : 0.0f;
  for (std::size_t d = 0; d < dims; ++d) {
    const float xh = layout.load(hb + d);
    const float g = clip(attraction * (xh - layout.load(tb + d)));
    layout.store(hb + d, xh + alpha * g);
    layout.store(tb + d, layout.load(tb + d) - alpha * g);  // re-read: the tail may be the head
  }
  next_positive += s.epochs_per_sample[e];
  if (s.negative_sample_rate == 0) return;

  const std::uint64_t count = checked::saturating_cast<std::uint64_t>((now - next_negative) / s.negative_interval[e]);
  Taus88& generator = generator_of(h);
  for (std::uint64_t sample = 0; sample < count; ++sample) {
    const std::uint32_t k = generator.next_u32() % s.n_vertices;
    if (k == h) continue;
    const std::size_t kb = static_cast<std::size_t>(k) * dims;
    const float nd2 = squared_distance(layout, hb, kb, dims);
    if (!(nd2 > 0.0f)) continue;
    const float repulsion = (2.0f * b) / ((nd2 + kRepulsionEpsilon) * (a * powf(nd2, b) + 1.0f));
    for (std::size_t d = 0; d < dims; ++d) {
      const float xh = layout.load(hb + d);
      const float g = clip(repulsion * (xh - layout.load(kb + d)));
      layout.store(hb + d, xh + alpha * g);
    }
  }
  next_negative += s.negative_interval[e] * static_cast<double>(count);
}

// The step size after epoch n of n_epochs.
float next_alpha(float learning_rate, std::uint64_t n, std::uint64_t n_epochs) {
  return learning_rate * (1.0f - static_cast<float>(n) / static_cast<float>(n_epochs));
}

void require_32_bit_vertices(std::uint64_t n_vertices) {
  // Negative samples are drawn by a 32-bit remainder.
  if (n_vertices > std::numeric_limits<std::uint32_t>::max()) throw std::runtime_error("fewer than 2^32 cells");
}

Descent descent_of(const Preparation& prepared, const UmapParams& params, const std::vector<double>& interval) {
  return Descent{static_cast<std::size_t>(params.n_components),
                 static_cast<std::uint32_t>(prepared.n_vertices),
                 params.negative_sample_rate,
                 prepared.curve,
                 prepared.edges.head.data(),
                 prepared.edges.tail.data(),
                 prepared.edges.epochs_per_sample.data(),
                 interval.data()};
}

Array2<float> layout_array(Preparation&& prepared, const UmapParams& params) {
  return Array2<float>(std::move(prepared.layout), static_cast<std::size_t>(prepared.n_vertices),
                       static_cast<std::size_t>(params.n_components));
}

}  // namespace

std::size_t parallel_chunk_length(std::size_t n_edges, std::size_t threads) {
  const std::size_t length = n_edges / (kChunksPerThread * threads);
  return length <= kMinChunkEdges ? kMinChunkEdges : length;
}

Result<Array2<float>> umap(const sparse::CsrMatrix& graph, const UmapParams& params) {
  TL_TRY_ASSIGN(Preparation prepared, prepare(graph, params));
  require_32_bit_vertices(prepared.n_vertices);

  std::vector<Taus88> generators;
  generators.reserve(static_cast<std::size_t>(prepared.n_vertices));
  for (std::uint64_t v = 0; v < prepared.n_vertices; ++v) {
    generators.push_back(Taus88::from_base(params.seed ^ (v * random::kGoldenGamma)));
  }
  const std::vector<double>& period = prepared.edges.epochs_per_sample;
  const std::size_t n_edges = period.size();
  std::vector<double> interval(n_edges);
  // The rate as given: with rate 0 the intervals are infinite and never read.
  const double rate = static_cast<double>(params.negative_sample_rate);
  for (std::size_t e = 0; e < n_edges; ++e) interval[e] = period[e] / rate;
  std::vector<double> next_positive = period;
  std::vector<double> next_negative = interval;

  const Descent s = descent_of(prepared, params, interval);
  const OwnedLayout layout{prepared.layout.data()};
  auto generator_of = [&](std::uint32_t vertex) -> Taus88& { return generators[vertex]; };
  float alpha = params.learning_rate;
  for (std::uint64_t n = 0; n < params.n_epochs; ++n) {
    for (std::size_t e = 0; e < n_edges; ++e) {
      process_edge<OwnedLayout, SerialAttraction>(s, layout, e, n, alpha, next_positive[e], next_negative[e],
                                                  generator_of);
    }
    alpha = next_alpha(params.learning_rate, n, params.n_epochs);
  }
  return layout_array(std::move(prepared), params);
}

namespace {

// One chunk of one epoch of the multi-core optimiser: its edges in order, its own stream.
void optimize_layout_parallel(const Descent& s, const SharedLayout& layout, parallel::Range chunk, std::size_t c,
                              std::uint64_t epoch, float alpha, std::uint64_t seed, double* next_positive,
                              double* next_negative) {
  Taus88 generator = Taus88::from_base(seed ^ (static_cast<std::uint64_t>(c) * random::kGoldenGamma) ^ (epoch << 32));
  auto generator_of = [&](std::uint32_t) -> Taus88& { return generator; };
  for (std::size_t e = chunk.begin; e < chunk.end; ++e) {
    process_edge<SharedLayout, ParallelAttraction>(s, layout, e, epoch, alpha, next_positive[e], next_negative[e],
                                                   generator_of);
  }
}

}  // namespace

Result<Array2<float>> umap_parallel(const sparse::CsrMatrix& graph, const UmapParams& params) {
  TL_TRY_ASSIGN(Preparation prepared, prepare(graph, params));
  require_32_bit_vertices(prepared.n_vertices);

  const std::vector<double>& period = prepared.edges.epochs_per_sample;
  const std::size_t n_edges = period.size();
  const std::vector<parallel::Range> chunks =
      parallel::chunks(n_edges, parallel_chunk_length(n_edges, parallel::thread_count()));
  std::vector<double> interval(n_edges);
  const double rate = static_cast<double>(params.negative_sample_rate == 0 ? 1 : params.negative_sample_rate);
  for (std::size_t e = 0; e < n_edges; ++e) interval[e] = period[e] / rate;
  // Each chunk owns its slices of the two clocks.
  std::vector<double> next_positive = period;
  std::vector<double> next_negative = interval;

  const Descent s = descent_of(prepared, params, interval);
  const SharedLayout layout{prepared.layout.data()};
  float alpha = params.learning_rate;
  for (std::uint64_t n = 0; n < params.n_epochs; ++n) {
    parallel::for_each_index(chunks.size(), [&](std::size_t c) {
      optimize_layout_parallel(s, layout, chunks[c], c, n, alpha, params.seed, next_positive.data(),
                               next_negative.data());
    });
    alpha = next_alpha(params.learning_rate, n, params.n_epochs);
  }
  return layout_array(std::move(prepared), params);
}

}  // namespace tessaloom_core::umap

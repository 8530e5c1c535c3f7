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
#include <array>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <limits>
#include <math.h>
#include <stdexcept>
#include <vector>

#include "core/base/checked.hpp"
#include "core/base/parallel.hpp"
#include "core/base/remainder.hpp"
#include "core/umap/taus88.hpp"
#include "core/umap/umap.hpp"

namespace tessaloom_core::umap {

namespace {

constexpr float kGradientClip = 4.0f;
constexpr float kRepulsionEpsilon = 0.001f;
constexpr std::size_t kMinChunkEdges = 2048;
constexpr std::size_t kChunksPerThread = 8;
constexpr std::size_t kLookahead = 8;      // negative samples drawn ahead of their use
constexpr std::size_t kTailLookahead = 4;  // edges ahead whose tail row is prefetched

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

// Working copies of the head's and another vertex's coordinates while an edge is processed, for
// layouts of more than a few dimensions. The head's copy is the head's current position: while an
// edge runs, only it moves the head.
struct EdgeScratch {
  float* head;
  float* other;
};

// A tail is a row anywhere in the layout: edge e's is fetched while earlier edges run.
void prefetch_tail(const Descent& s, const float* values, std::size_t e, std::size_t end) {
  if (e < end) __builtin_prefetch(values + static_cast<std::size_t>(s.tail[e]) * s.dims);
}

// Edge e in epoch `epoch` with step size alpha: attraction when it is due, then its negative samples,
// drawn from `generator_of(head)`. Dims is the layout's dimension count, or 0 when only known at run
// time.
template <std::size_t Dims, class Layout, class Attraction, class GeneratorOf>
void process_edge(const Descent& s, const Layout& layout, const Remainder32& vertices, std::size_t e,
                  std::uint64_t epoch, float alpha, double& next_positive, double& next_negative,
                  GeneratorOf&& generator_of, EdgeScratch scratch) {
  const double now = static_cast<double>(epoch);
  if (next_positive > now) return;
  const std::size_t dims = Dims != 0 ? Dims : s.dims;
  const std::uint32_t h = s.head[e];
  const std::uint32_t t = s.tail[e];
  const std::size_t hb = static_cast<std::size_t>(h) * dims;
  const std::size_t tb = static_cast<std::size_t>(t) * dims;
  const float a = s.curve.a;
  const float b = s.curve.b;
  // With the dimension count fixed the copies live on the stack, where they become registers.
  std::array<float, Dims == 0 ? 1 : Dims> head_fixed, other_fixed;
  float* head = Dims != 0 ? head_fixed.data() : scratch.head;
  float* other = Dims != 0 ? other_fixed.data() : scratch.other;

  float d2 = 0.0f;
  for (std::size_t d = 0; d < dims; ++d) {
    head[d] = layout.load(hb + d);
    other[d] = layout.load(tb + d);
    const float diff = head[d] - other[d];
    d2 += diff * diff;
  }
  const float attraction = d2 > 0.0f ? Attraction{}(d2, a, b) : 0.0f;
  for (std::size_t d = 0; d < dims; ++d) {
    const float step = alpha * clip(attraction * (head[d] - other[d]));
    head[d] += step;
    if (t == h) {
      head[d] -= step;  // the tail's move, made on the moved head
      layout.store(hb + d, head[d]);
    } else {
      layout.store(hb + d, head[d]);
      layout.store(tb + d, other[d] - step);
    }
  }
  next_positive += s.epochs_per_sample[e];
  if (s.negative_sample_rate == 0) return;

  const std::uint64_t count = checked::saturating_cast<std::uint64_t>((now - next_negative) / s.negative_interval[e]);
  Taus88& generator = generator_of(h);
  bool moved = false;
  // The samples' vertices are drawn up to kLookahead samples ahead and their rows prefetched: the
  // draws do not depend on the layout, and on a large layout the random rows are what the loop would
  // otherwise wait for. The draws come in the same order as one per sample.
  std::array<std::uint32_t, kLookahead> drawn;
  std::uint64_t n_drawn = 0;
  auto draw = [&] {
    const std::uint32_t k = vertices.of(generator.next_u32());
    drawn[n_drawn++ % kLookahead] = k;
    __builtin_prefetch(layout.values + static_cast<std::size_t>(k) * dims);
  };
  while (n_drawn < count && n_drawn < kLookahead) draw();
  for (std::uint64_t sample = 0; sample < count; ++sample) {
    const std::uint32_t k = drawn[sample % kLookahead];
    if (n_drawn < count) draw();  // refills the slot just read
    if (k == h) continue;
    const std::size_t kb = static_cast<std::size_t>(k) * dims;
    float nd2 = 0.0f;
    for (std::size_t d = 0; d < dims; ++d) {
      other[d] = layout.load(kb + d);
      const float diff = head[d] - other[d];
      nd2 += diff * diff;
    }
    if (!(nd2 > 0.0f)) continue;
    const float repulsion = (2.0f * b) / ((nd2 + kRepulsionEpsilon) * (a * powf(nd2, b) + 1.0f));
    for (std::size_t d = 0; d < dims; ++d) head[d] += alpha * clip(repulsion * (head[d] - other[d]));
    moved = true;
  }
  // The samples never read the head through the layout (k != h), so one store at the end will do.
  if (moved) {
    for (std::size_t d = 0; d < dims; ++d) layout.store(hb + d, head[d]);
  }
  next_negative += s.negative_interval[e] * static_cast<double>(count);
}

// Runs body.template operator()<Dims>() with Dims the layout's dimension count when it is one of the
// common small ones (so the coordinate loops unroll into registers), else 0.
template <class Body>
void with_fixed_dims(std::size_t dims, Body&& body) {
  switch (dims) {
    case 1: return body.template operator()<1>();
    case 2: return body.template operator()<2>();
    case 3: return body.template operator()<3>();
    default: return body.template operator()<0>();
  }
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

// The per-edge state of the descent: the negative-sampling interval and the two clocks.
struct EdgeClocks {
  std::vector<double> negative_interval;  // period / rate
  std::vector<double> next_positive;      // the epoch at which the edge fires next
  std::vector<double> next_negative;      // the edge's negative-sampling clock
};

// From the rate as given: with rate 0 the intervals are infinite, and no edge ever reads them.
EdgeClocks edge_clocks(const std::vector<double>& period, std::uint64_t negative_sample_rate) {
  const double rate = static_cast<double>(negative_sample_rate);
  EdgeClocks clocks;
  clocks.negative_interval.resize(period.size());
  for (std::size_t e = 0; e < period.size(); ++e) clocks.negative_interval[e] = period[e] / rate;
  clocks.next_positive = period;
  clocks.next_negative = clocks.negative_interval;
  return clocks;
}

Result<Array2<float>> layout_array(Preparation&& prepared, const UmapParams& params) {
  TL_TRY(check_finite_layout(prepared.layout, params.n_epochs));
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
  const std::size_t n_edges = prepared.edges.size();
  EdgeClocks clocks = edge_clocks(prepared.edges.epochs_per_sample, params.negative_sample_rate);
  std::vector<double>& next_positive = clocks.next_positive;
  std::vector<double>& next_negative = clocks.next_negative;

  const Descent s = descent_of(prepared, params, clocks.negative_interval);
  const OwnedLayout layout{prepared.layout.data()};
  const Remainder32 vertices(s.n_vertices);
  std::vector<float> scratch(2 * s.dims);
  const EdgeScratch edge_scratch{scratch.data(), scratch.data() + s.dims};
  auto generator_of = [&](std::uint32_t vertex) -> Taus88& { return generators[vertex]; };
  with_fixed_dims(s.dims, [&]<std::size_t Dims>() {
    float alpha = params.learning_rate;
    for (std::uint64_t n = 0; n < params.n_epochs; ++n) {
      for (std::size_t e = 0; e < n_edges; ++e) {
        prefetch_tail(s, layout.values, e + kTailLookahead, n_edges);
        process_edge<Dims, OwnedLayout, SerialAttraction>(s, layout, vertices, e, n, alpha, next_positive[e],
                                                          next_negative[e], generator_of, edge_scratch);
      }
      alpha = next_alpha(params.learning_rate, n, params.n_epochs);
    }
  });
  return layout_array(std::move(prepared), params);
}

namespace {

// One chunk of one epoch of the multi-core optimiser: its edges in order, its own stream.
template <std::size_t Dims>
void optimize_layout_parallel(const Descent& s, const SharedLayout& layout, const Remainder32& vertices,
                              parallel::Range chunk, std::size_t c, std::uint64_t epoch, float alpha,
                              std::uint64_t seed, double* next_positive, double* next_negative, EdgeScratch scratch) {
  Taus88 generator = Taus88::from_base(seed ^ (static_cast<std::uint64_t>(c) * random::kGoldenGamma) ^ (epoch << 32));
  auto generator_of = [&](std::uint32_t) -> Taus88& { return generator; };
  for (std::size_t e = chunk.begin; e < chunk.end; ++e) {
    prefetch_tail(s, layout.values, e + kTailLookahead, chunk.end);
    process_edge<Dims, SharedLayout, ParallelAttraction>(s, layout, vertices, e, epoch, alpha, next_positive[e],
                                                         next_negative[e], generator_of, scratch);
  }
}

}  // namespace

Result<Array2<float>> umap_parallel(const sparse::CsrMatrix& graph, const UmapParams& params) {
  TL_TRY_ASSIGN(Preparation prepared, prepare(graph, params));
  require_32_bit_vertices(prepared.n_vertices);

  const std::size_t n_edges = prepared.edges.size();
  const std::vector<parallel::Range> chunks =
      parallel::chunks(n_edges, parallel_chunk_length(n_edges, parallel::thread_count()));
  // Each chunk owns its slices of the two clocks.
  EdgeClocks clocks = edge_clocks(prepared.edges.epochs_per_sample, params.negative_sample_rate);
  std::vector<double>& next_positive = clocks.next_positive;
  std::vector<double>& next_negative = clocks.next_negative;

  const Descent s = descent_of(prepared, params, clocks.negative_interval);
  const SharedLayout layout{prepared.layout.data()};
  const Remainder32 vertices(s.n_vertices);
  // Coordinate copies per chunk, made once for all epochs.
  std::vector<float> scratch(checked::alloc_size(chunks.size(), 2 * s.dims));
  with_fixed_dims(s.dims, [&]<std::size_t Dims>() {
    float alpha = params.learning_rate;
    for (std::uint64_t n = 0; n < params.n_epochs; ++n) {
      parallel::for_each_index(chunks.size(), [&](std::size_t c) {
        float* own = scratch.data() + c * 2 * s.dims;
        optimize_layout_parallel<Dims>(s, layout, vertices, chunks[c], c, n, alpha, params.seed, next_positive.data(),
                                       next_negative.data(), EdgeScratch{own, own + s.dims});
      });
      alpha = next_alpha(params.learning_rate, n, params.n_epochs);
    }
  });
  return layout_array(std::move(prepared), params);
}

}  // namespace tessaloom_core::umap

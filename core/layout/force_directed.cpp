// ForceAtlas2 with its adaptive global speed, in 32-bit floats.
//
// Every pair of nodes repels with 2 m_i m_j / distance (masses m = 1 + edge count), every edge
// attracts linearly with its weight, and gravity pulls each node towards the origin with its mass.
// The swing of a node, |F - G| between this and the previous iteration's force, damps its step;
// the global speed follows the ratio of the total traction to the total swing, as in ForceAtlas2's
// speed and efficiency controller.
//
// The repulsion is exact and O(n^2) per iteration: the positions are held as separate x, y and mass
// arrays so the compiler vectorises the inner loop; each row's sum is formed by one task in fixed
// interleaved lanes, so the layout does not depend on the pool's size.
#include "core/layout/force_directed.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include "core/base/format.hpp"
#include "core/base/parallel.hpp"
#include "core/base/random.hpp"

namespace tessaloom_core::layout {

namespace {

constexpr std::size_t kMaxNodes = 50000;
constexpr float kDistanceFloor = 0x1.0p-126f;  // the smallest normal float
constexpr std::size_t kLanes = 16;
constexpr std::size_t kRowsPerTask = 64;

// Lanes of consecutive columns j, written as a vector type: a select of a quotient inside a scalar
// loop vectorises only where the target has masked division, so the vector form keeps every
// instruction set on whole-lane arithmetic, each lane exactly as the scalar term computes it. The
// kLanes sums are held as two halves of eight, the width of a 256-bit register.
constexpr std::size_t kHalf = kLanes / 2;
using Lanes = float __attribute__((vector_size(kHalf * sizeof(float))));

struct RowSums {
  Lanes x_low{}, x_high{};  // lanes 0 to 7 and 8 to 15 of the x sums
  Lanes y_low{}, y_high{};
};

// Adds the terms of nodes [j, j + kHalf) to the sums `sx`, `sy`.
[[gnu::always_inline]] inline void add_repulsion(const float* xs, const float* ys, const float* masses, std::size_t j,
                                                 float xi, float yi, float twice_mi, Lanes& sx, Lanes& sy) {
  Lanes x, y, m;
  std::memcpy(&x, xs + j, sizeof(x));
  std::memcpy(&y, ys + j, sizeof(y));
  std::memcpy(&m, masses + j, sizeof(m));
  const Lanes dx = xi - x;
  const Lanes dy = yi - y;
  const Lanes d2 = dx * dx + dy * dy;
  // The quotient is formed in every lane (its denominator is at least the floor); a node at the
  // same place (itself included) does not repel: the factor [d2 > 0] is a select.
  const Lanes quotient = twice_mi * m / (d2 < kDistanceFloor ? Lanes{} + kDistanceFloor : d2);
  const Lanes coefficient = d2 > 0.0f ? quotient : Lanes{};
  sx += dx * coefficient;
  sy += dy * coefficient;
}

// The repulsive force on node i: the sum over j of (x_i - x_j, y_i - y_j) times
// (2 m_i m_j) [d^2 > 0] / max(d^2, 2^-126), in kLanes partial sums combined in lane order.
[[gnu::target_clones("avx512f", "avx2", "default")]]
void repulsion_row(const float* xs, const float* ys, const float* masses, std::size_t n, std::size_t i, float* fx,
                   float* fy) {
  const float xi = xs[i];
  const float yi = ys[i];
  // 2 (m_i m_j) is (2 m_i) m_j to the bit: doubling is exact for masses from 1 to 50001.
  const float twice_mi = 2.0f * masses[i];
  RowSums sums;
  std::size_t j = 0;
  for (; j + kLanes <= n; j += kLanes) {
    add_repulsion(xs, ys, masses, j, xi, yi, twice_mi, sums.x_low, sums.y_low);
    add_repulsion(xs, ys, masses, j + kHalf, xi, yi, twice_mi, sums.x_high, sums.y_high);
  }
  float sx[kLanes];
  float sy[kLanes];
  for (std::size_t lane = 0; lane < kHalf; ++lane) {
    sx[lane] = sums.x_low[lane];
    sx[kHalf + lane] = sums.x_high[lane];
    sy[lane] = sums.y_low[lane];
    sy[kHalf + lane] = sums.y_high[lane];
  }
  for (std::size_t lane = 0; j < n; ++j, ++lane) {
    const float dx = xi - xs[j];
    const float dy = yi - ys[j];
    const float d2 = dx * dx + dy * dy;
    const float coefficient = d2 > 0.0f ? twice_mi * masses[j] / (d2 < kDistanceFloor ? kDistanceFloor : d2) : 0.0f;
    sx[lane] += dx * coefficient;
    sy[lane] += dy * coefficient;
  }
  float total_x = 0.0f;
  float total_y = 0.0f;
  for (std::size_t lane = 0; lane < kLanes; ++lane) {
    total_x += sx[lane];
    total_y += sy[lane];
  }
  *fx += total_x;
  *fy += total_y;
}

float length(float x, float y) { return std::sqrt(x * x + y * y); }

}  // namespace

std::vector<Edge> undirected_edges(const sparse::CsrMatrix& graph) {
  struct Entry {
    std::uint32_t a;
    std::uint32_t b;
    std::size_t position;
    float w;
  };
  std::vector<Entry> entries;
  const auto indptr = graph.indptr();
  const auto indices = graph.indices();
  const auto values = graph.values();
  for (std::size_t i = 0; i < graph.n_rows(); ++i) {
    for (std::size_t k = indptr[i]; k < indptr[i + 1]; ++k) {
      const auto j = indices[k];
      if (j == i || values[k] == 0.0f) continue;  // -0 is zero too; NaN is an edge
      const auto row = static_cast<std::uint32_t>(i);
      entries.push_back({std::min(row, j), std::max(row, j), k, values[k]});
    }
  }
  std::sort(entries.begin(), entries.end(), [](const Entry& p, const Entry& q) {
    if (p.a != q.a) return p.a < q.a;
    if (p.b != q.b) return p.b < q.b;
    return p.position < q.position;
  });
  std::vector<Edge> edges;
  for (const Entry& e : entries) {
    if (edges.empty() || edges.back().a != e.a || edges.back().b != e.b) edges.push_back({e.a, e.b, e.w});
  }
  return edges;
}

Result<Array2<float>> force_directed_layout(const sparse::CsrMatrix& graph, std::size_t n_iterations,
                                            std::uint64_t seed) {
  const std::size_t n = graph.n_rows();
  if (n_iterations < 1) return Error::invalid_parameter("n_iterations", "at least 1", "0");
  TL_TRY(sparse::check_connectivity_graph(graph));
  if (n > kMaxNodes) return Error::invalid_parameter("n_cells", "at most 50000", std::to_string(n));
  // A non-finite weight would turn every position into NaN within two iterations.
  for (std::size_t i = 0; i < n; ++i) {
    const auto columns = graph.row_indices(i);
    const auto weights = graph.row_values(i);
    for (std::size_t k = 0; k < weights.size(); ++k) {
      if (!std::isfinite(weights[k])) {
        return Error::invalid_parameter("graph", "a connectivity graph with finite weights",
                                        format::float_text(weights[k]) + " at row " + std::to_string(i) + ", column " +
                                            std::to_string(columns[k]));
      }
    }
  }

  const std::vector<Edge> edges = undirected_edges(graph);
  std::vector<float> masses(n, 1.0f);
  {
    std::vector<std::uint32_t> counts(n, 0);
    for (const Edge& e : edges) {
      ++counts[e.a];
      ++counts[e.b];
    }
    for (std::size_t i = 0; i < n; ++i) masses[i] = 1.0f + static_cast<float>(counts[i]);
  }

  std::vector<float> xs(n);
  std::vector<float> ys(n);
  std::uint64_t state = seed;
  const auto next_unit = [&] {
    state += random::kGoldenGamma;
    return static_cast<float>(random::mix64(state) >> 40) * 0x1.0p-24f;
  };
  for (std::size_t i = 0; i < n; ++i) {
    xs[i] = next_unit();
    ys[i] = next_unit();
  }

  const float jt0 = 0.05f * std::sqrt(static_cast<float>(n));
  const float sqrt_jt0 = std::sqrt(jt0);
  const float n_squared = static_cast<float>(static_cast<std::uint64_t>(n) * n);
  float speed = 1.0f;
  float efficiency = 1.0f;
  std::vector<float> fx(n);
  std::vector<float> fy(n);
  std::vector<float> gx(n, 0.0f);
  std::vector<float> gy(n, 0.0f);

  for (std::size_t iteration = 0; iteration < n_iterations; ++iteration) {
    std::fill(fx.begin(), fx.end(), 0.0f);
    std::fill(fy.begin(), fy.end(), 0.0f);
    parallel::for_ranges(n, kRowsPerTask, [&](std::size_t begin, std::size_t end) {
      for (std::size_t i = begin; i < end; ++i)
        repulsion_row(xs.data(), ys.data(), masses.data(), n, i, &fx[i], &fy[i]);
    });
    for (const Edge& e : edges) {
      const float dx = (xs[e.a] - xs[e.b]) * e.w;
      const float dy = (ys[e.a] - ys[e.b]) * e.w;
      fx[e.a] -= dx;
      fy[e.a] -= dy;
      fx[e.b] += dx;
      fy[e.b] += dy;
    }
    for (std::size_t i = 0; i < n; ++i) {
      const float r2 = xs[i] * xs[i] + ys[i] * ys[i];
      if (r2 == 0.0f) continue;  // a node at the origin feels no gravity
      const float pull = masses[i] / std::sqrt(r2);
      fx[i] -= xs[i] * pull;
      fy[i] -= ys[i] * pull;
    }
    float swing = 0.0f;
    float traction = 0.0f;
    for (std::size_t i = 0; i < n; ++i) {
      swing += masses[i] * length(fx[i] - gx[i], fy[i] - gy[i]);
      traction += (masses[i] * 0.5f) * length(fx[i] + gx[i], fy[i] + gy[i]);
    }
    if (!(traction <= 0.0f)) {
      float jt = std::min(std::max(jt0 * traction / n_squared, sqrt_jt0), 10.0f);
      if (swing / traction > 2.0f) {
        if (efficiency > 0.05f) efficiency *= 0.5f;
        jt = std::max(jt, 1.0f);
      }
      const float target = swing > 0.0f ? traction * (jt * efficiency) / swing : std::numeric_limits<float>::infinity();
      if (swing > traction * jt) {
        if (efficiency > 0.05f) efficiency *= 0.7f;
      } else if (speed < 1000.0f) {
        efficiency *= 1.3f;
      }
      speed = speed + std::min(target - speed, 0.5f * speed);
      for (std::size_t i = 0; i < n; ++i) {
        const float damping = 1.0f + std::sqrt(speed * masses[i] * length(fx[i] - gx[i], fy[i] - gy[i]));
        xs[i] += fx[i] * speed / damping;
        ys[i] += fy[i] * speed / damping;
      }
    }
    std::swap(fx, gx);
    std::swap(fy, gy);
  }

  // Weights of a large enough magnitude (from about 1e10, or negative ones over many iterations)
  // overflow the attraction; positions that left the finite range are refused, not returned.
  for (std::size_t i = 0; i < n; ++i) {
    if (!(std::isfinite(xs[i]) && std::isfinite(ys[i]))) {
      return Error::invalid_parameter("graph", "a connectivity graph whose weights keep the layout finite",
                                      "node " + std::to_string(i) + " left the finite range");
    }
  }

  Array2<float> positions(n, 2);
  for (std::size_t i = 0; i < n; ++i) {
    positions(i, 0) = xs[i];
    positions(i, 1) = ys[i];
  }
  return positions;
}

}  // namespace tessaloom_core::layout

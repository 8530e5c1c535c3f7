// FFT-accelerated t-SNE internals: the grid, the FFT and kernel spectrum, the convolution, the
// affinities and one engine step against the exact gradient.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <numbers>
#include <random>
#include <vector>

#include "core/tsne/cpu_engine.hpp"
#include "core/tsne/exact.hpp"
#include "core/tsne/fft_convolution.hpp"
#include "core/tsne/fft_driver.hpp"
#include "core/tsne/interpolation_grid.hpp"

namespace tsne = tessaloom_core::tsne;
using tsne::Grid;

namespace {

TEST(TsneGrid, SpanRules) {
  // Two points at (3, 3) give a span of 0, yet the grid still gets 50 boxes over a total width of
  // 1e-6.
  const std::vector<float> point = {3.0f, 3.0f, 3.0f, 3.0f};
  const Grid single = *Grid::for_layout(point);
  EXPECT_EQ(single.n_boxes, 50u);
  EXPECT_FLOAT_EQ(single.box_width, 1e-6f / 50.0f);
  const auto placed = tsne::place(3.0f, single);
  // place returns the box index and three interpolation weights; 3 lies at the left edge of box 0.
  EXPECT_EQ(placed.box, 0u);
  EXPECT_NEAR(placed.weights[0], 1.875f, 1e-5f);  // t = 0: (0 - 1/2)(0 - 5/6) / (2/9)

  // Spans of at least 50 get boxes of width 1, one per unit rounded up, so 50.5 gives 51 boxes.
  // Shorter spans are split into 50 equal boxes, so 49.9 gives a width of 0.998. Each box holds 3
  // nodes spaced a third of its width apart.
  for (const auto& [span, boxes, width] : std::vector<std::tuple<float, std::size_t, float>>{
           {50.0f, 50, 1.0f}, {50.5f, 51, 1.0f}, {49.9f, 50, 49.9f / 50.0f}}) {
    // The two points are (0, 0) and (span, 1), so the span along x sets the grid.
    const std::vector<float> layout = {0.0f, 0.0f, span, 1.0f};
    const Grid grid = *Grid::for_layout(layout);
    EXPECT_EQ(grid.n_boxes, boxes) << span;
    EXPECT_EQ(grid.n_nodes, 3 * boxes);
    EXPECT_FLOAT_EQ(grid.box_width, width) << span;
    EXPECT_FLOAT_EQ(grid.spacing, width / 3.0f);
  }
  // A cell at the upper edge of a narrow grid: last box, t close to 1.
  const Grid narrow = *Grid::for_layout(std::vector<float>{0.0f, 0.0f, 10.0f, 10.0f});
  const auto edge = tsne::place(10.0f, narrow);
  // Span 10 gives 50 boxes of width 0.2, and 10 falls in the last box, 49, not past it.
  EXPECT_EQ(edge.box, 49u);
  EXPECT_NEAR(edge.weights[2], 1.875f, 1e-4f);
  // Quadratic Lagrange weights sum to 1 at any position; this checks it at the edge.
  EXPECT_NEAR(edge.weights[0] + edge.weights[1] + edge.weights[2], 1.0f, 1e-6f);

  // Node positions: t = 1/2 gives (0, 1, 0), t = 1/6 gives (1, 0, 0).
  const Grid unit = Grid::for_span(0.0f, 60.0f);
  for (const auto& [value, node] : std::vector<std::pair<float, int>>{{10.5f, 1}, {10.0f + 1.0f / 6.0f, 0}}) {
    const auto at = tsne::place(value, unit);
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(at.weights[k], k == node ? 1.0f : 0.0f, 2e-6f);
  }
}

TEST(TsneGrid, RefusesNonFiniteAndDivergedLayouts) {
  // A NaN or infinite coordinate yields no grid.
  EXPECT_FALSE(Grid::for_layout(std::vector<float>{0.0f, 1.0f, NAN, 2.0f}));
  EXPECT_FALSE(Grid::for_layout(std::vector<float>{0.0f, 1.0f, INFINITY, 2.0f}));
  // A very large span is refused: 1364 is accepted and 1366 is not.
  EXPECT_FALSE(Grid::for_layout(std::vector<float>{0.0f, 0.0f, 1e30f, 2.0f}));
  EXPECT_TRUE(Grid::for_layout(std::vector<float>{0.0f, 0.0f, 1364.0f, 2.0f}));
  EXPECT_FALSE(Grid::for_layout(std::vector<float>{0.0f, 0.0f, 1366.0f, 2.0f}));
  // Both expected sizes are powers of two at least twice the node count: 300 → 512 and 1026 →
  // 2048.
  EXPECT_EQ(tsne::fft_size(150), 512u);
  EXPECT_EQ(tsne::fft_size(513), 2048u);
}

TEST(TsneFft, TransformsMatchADirectDft) {
  const std::size_t size = 16;
  std::mt19937 generator(3);
  std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
  std::vector<float> re(size * size), im(size * size);
  for (std::size_t k = 0; k < re.size(); ++k) {
    re[k] = uniform(generator);
    im[k] = uniform(generator);
  }
  const auto fft = tsne::Fft2d::create(size);
  std::vector<float> out_re = re, out_im = im;
  // The forward transform is unnormalised with the exponent -2πi(ur + vc)/size, matching the
  // direct double sum below.
  fft.forward(out_re.data(), out_im.data(), size);
  for (std::size_t u = 0; u < size; ++u) {
    for (std::size_t v = 0; v < size; ++v) {
      std::complex<double> sum = 0.0;
      for (std::size_t r = 0; r < size; ++r) {
        for (std::size_t c = 0; c < size; ++c) {
          const double angle = -2.0 * std::numbers::pi * static_cast<double>(u * r + v * c) / size;
          // polar(1, angle) is e^(i angle), so each output is the plain 2-D DFT computed in
          // double.
          sum += std::complex<double>(re[r * size + c], im[r * size + c]) * std::polar(1.0, angle);
        }
      }
      EXPECT_NEAR(out_re[u * size + v], sum.real(), 1e-4);
      EXPECT_NEAR(out_im[u * size + v], sum.imag(), 1e-4);
    }
  }
  // Inverse of forward is size^2 times the input.
  fft.inverse(out_re.data(), out_im.data(), size);
  for (std::size_t k = 0; k < re.size(); ++k) {
    EXPECT_NEAR(out_re[k] / (size * size), re[k], 1e-5);
    EXPECT_NEAR(out_im[k] / (size * size), im[k], 1e-5);
  }
  // A second create of the same size shares the plan of the first.
  EXPECT_TRUE(fft.shares_plan_with(tsne::Fft2d::create(size)));
}

TEST(TsneFft, KernelSpectrumIsTheRealDftOfTheMirroredKernelAndIsCached) {
  const std::size_t n_nodes = 5, size = 16;
  const float spacing = 0.7f;
  const auto fft = tsne::Fft2d::create(size);
  const auto spectrum = tsne::kernel_transform(fft, size, n_nodes, spacing);
  std::vector<double> kernel(size * size, 0.0);
  for (std::size_t i = 0; i < n_nodes; ++i) {
    for (std::size_t j = 0; j < n_nodes; ++j) {
      const double r2 = std::pow(spacing * static_cast<double>(i), 2) + std::pow(spacing * static_cast<double>(j), 2);
      const double value = 1.0 / ((1.0 + r2) * (1.0 + r2));
      // Each value is written at offsets i and size - i (mod size) on both axes. This makes the
      // kernel even under wraparound, so its DFT is real and the check below needs cosines only.
      for (std::size_t a : {i, (size - i) % size}) {
        for (std::size_t b : {j, (size - j) % size}) kernel[a * size + b] = value;
      }
    }
  }
  for (std::size_t u = 0; u < size; ++u) {
    for (std::size_t v = 0; v < size; ++v) {
      double sum = 0.0;
      for (std::size_t r = 0; r < size; ++r) {
        for (std::size_t c = 0; c < size; ++c) {
          sum += kernel[r * size + c] * std::cos(2.0 * std::numbers::pi * static_cast<double>(u * r + v * c) / size);
        }
      }
      EXPECT_NEAR((*spectrum)[u * size + v], sum, 1e-4);
    }
  }
  // The same arguments return the same handle, so the spectrum is cached.
  EXPECT_EQ(tsne::kernel_transform(fft, size, n_nodes, spacing), spectrum);
  const float next = std::nextafter(spacing, 1.0f);
  // A spacing one float step larger gives a different handle, so the cache distinguishes spacings
  // that differ by one float step.
  EXPECT_NE(tsne::kernel_transform(fft, size, n_nodes, next), spectrum);
}

TEST(TsneFft, ConvolutionEqualsADirectSum) {
  const Grid grid = Grid::for_span(0.0f, 2.0f);  // 50 boxes, 150 nodes
  const std::size_t n_nodes = grid.n_nodes;
  // Four channels per node, laid out as (row × n_nodes + column) × 4 + channel.
  std::vector<float> charges(4 * n_nodes * n_nodes, 0.0f);
  std::mt19937 generator(5);
  std::uniform_int_distribution<std::size_t> node(0, n_nodes - 1);
  std::vector<std::pair<std::size_t, std::size_t>> charged;
  for (int c = 0; c < 12; ++c) {
    const std::size_t r = node(generator), s = node(generator);
    charged.emplace_back(r, s);
    // Channel k of charge c receives k + 1 + c, and a node drawn twice accumulates both charges.
    for (std::size_t k = 0; k < 4; ++k) charges[(r * n_nodes + s) * 4 + k] += static_cast<float>(k + 1 + c);
  }
  const std::vector<float> potentials = tsne::convolve_charges(grid, charges);
  for (std::size_t probe = 0; probe < 40; ++probe) {
    const std::size_t r = node(generator), s = node(generator);
    for (std::size_t k = 0; k < 4; ++k) {
      // Each charged node once (a node drawn twice holds both charges).
      double deduplicated = 0.0;
      std::vector<std::pair<std::size_t, std::size_t>> seen;
      for (const auto& pair : charged) {
        // The charges array already holds the sum for a node drawn twice, so counting the pair
        // again would double it.
        if (std::find(seen.begin(), seen.end(), pair) != seen.end()) continue;
        seen.push_back(pair);
        const double dr = grid.spacing * (static_cast<double>(r) - static_cast<double>(pair.first));
        const double ds = grid.spacing * (static_cast<double>(s) - static_cast<double>(pair.second));
        const double base = 1.0 + dr * dr + ds * ds;
        // Direct sum: each charge weighted by 1 / (1 + r²)², with r the node distance scaled by
        // the grid spacing.
        deduplicated += charges[(pair.first * n_nodes + pair.second) * 4 + k] / (base * base);
      }
      // The tolerance is relative with 1 added, so small potentials are held to about 1e-3
      // absolute.
      EXPECT_NEAR(potentials[(r * n_nodes + s) * 4 + k], deduplicated, 1e-3 * (1.0 + deduplicated));
    }
  }
}

// Random clustered layout and dense joint probabilities, as both engines take them.
struct SmallProblem {
  // Point count. The layout holds 2n interleaved coordinates and joint holds n × n values.
  std::size_t n = 300;
  std::vector<float> layout;
  std::vector<float> joint;
  // The nonzero cells of joint as compressed rows, with columns ascending.
  tsne::SparseAffinities sparse;
};

SmallProblem small_problem() {
  SmallProblem problem;
  const std::size_t n = problem.n;
  std::mt19937 generator(9);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  problem.layout.resize(2 * n);
  for (std::size_t i = 0; i < n; ++i) {
    // Three clusters chosen by i % 3, offset 8 apart along x, each with a spread of 3.
    problem.layout[2 * i] = normal(generator) * 3.0f + static_cast<float>(i % 3) * 8.0f;
    problem.layout[2 * i + 1] = normal(generator) * 3.0f;
  }
  problem.joint.assign(n * n, 0.0f);
  std::uniform_int_distribution<std::size_t> cell(0, n - 1);
  double total = 0.0;
  // 10n random pairs, each adding 1 to both mirrored cells, so joint is symmetric. Draws with i ==
  // j are skipped, which keeps the diagonal zero.
  for (std::size_t e = 0; e < 10 * n; ++e) {
    const std::size_t i = cell(generator), j = cell(generator);
    if (i == j) continue;
    problem.joint[i * n + j] += 1.0f;
    problem.joint[j * n + i] += 1.0f;
    total += 2.0;
  }
  problem.sparse.indptr.push_back(0);
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = 0; j < n; ++j) {
      float& p = problem.joint[i * n + j];
      // Dividing by the total of all added units makes joint sum to 1.
      p = static_cast<float>(p / total);
      if (p > 0.0f) {
        problem.sparse.indices.push_back(static_cast<std::uint32_t>(j));
        problem.sparse.values.push_back(p);
      }
    }
    // The row end is the running count of stored entries.
    problem.sparse.indptr.push_back(problem.sparse.indices.size());
  }
  return problem;
}

TEST(TsneCpuEngine, RepulsionAndNormaliserMatchTheDirectSums) {
  // Within the accuracy of quadratic interpolation at three nodes per box: a compact cloud (boxes
  // narrower than 1) is followed closely.
  SmallProblem problem = small_problem();
  const std::size_t n = problem.n;
  std::mt19937 generator(4);
  std::normal_distribution<float> normal(0.0f, 3.0f);
  // Replaces the layout with one cloud centred at the origin, with spread 3 on both axes.
  for (float& v : problem.layout) v = normal(generator);
  // repulsive_forces yields nothing on failure; otherwise it gives the normaliser z and
  // per-coordinate forces.
  const auto repulsion = tsne::repulsive_forces(problem.layout, n);
  ASSERT_TRUE(repulsion);
  double z = 0.0;
  std::vector<double> forces(2 * n, 0.0);
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = 0; j < n; ++j) {
      if (i == j) continue;
      const double dx = problem.layout[2 * i] - problem.layout[2 * j];
      const double dy = problem.layout[2 * i + 1] - problem.layout[2 * j + 1];
      // Student-t kernel w = 1 / (1 + d²). z sums w over ordered pairs with i ≠ j, and the force
      // on i sums w² times its offset from j.
      const double w = 1.0 / (1.0 + dx * dx + dy * dy);
      z += w;
      forces[2 * i] += w * w * dx;
      forces[2 * i + 1] += w * w * dy;
    }
  }
  EXPECT_NEAR(repulsion->z, z, 1e-3 * z);
  double largest = 0.0, error = 0.0;
  for (std::size_t k = 0; k < 2 * n; ++k) {
    // The direct sums are divided by z before comparison, and the error is measured against the
    // largest component.
    largest = std::max(largest, std::abs(forces[k] / z));
    error = std::max(error, std::abs(forces[k] / z - repulsion->forces[k]));
  }
  EXPECT_LT(error, 1e-2 * largest);
}

TEST(TsneCpuEngine, OneStepFollowsTheExactGradient) {
  SmallProblem problem = small_problem();
  // Both engines start from the same layout; the exact engine takes the dense joint and the FFT
  // engine its compressed rows.
  tessaloom_core::tsne::ExactEngine exact(problem.layout, 2, problem.joint);
  tsne::CpuEngine interpolated(problem.layout, problem.sparse);
  // One phase-one step with KL reported, exaggeration 12 and learning rate 200.
  const tsne::StepRequest request{
      .kl = tsne::KlReport::Compute, .exaggeration = 12.0f, .momentum = 0.5f, .learning_rate = 200.0f};
  const auto exact_step = exact.step(request);
  const auto fft_step = interpolated.step(request);
  ASSERT_TRUE(exact_step && fft_step);
  EXPECT_NEAR(*fft_step->kl, *exact_step->kl, 1e-3 * std::abs(*exact_step->kl));
  const auto a = exact.layout(), b = interpolated.layout();
  double largest = 0.0, error = 0.0;
  for (std::size_t k = 0; k < a.size(); ++k) {
    // The tolerance is relative to how far the exact step moved a coordinate, not to the
    // coordinate values.
    largest = std::max(largest, std::abs(static_cast<double>(a[k]) - problem.layout[k]));
    error = std::max(error, std::abs(static_cast<double>(a[k]) - b[k]));
  }
  EXPECT_LT(error, 1e-2 * largest);
  // The squared gradient norms must agree within 1%.
  EXPECT_NEAR(fft_step->squared_norm, exact_step->squared_norm, 1e-2 * exact_step->squared_norm);
}

TEST(TsneCpuEngine, ResetAndDivergence) {
  SmallProblem problem = small_problem();
  tsne::CpuEngine engine(problem.layout, problem.sparse);
  // Designated initializers leave the other request fields at their defaults.
  ASSERT_TRUE(engine.step({.exaggeration = 12.0f, .momentum = 0.5f, .learning_rate = 200.0f}));
  const auto moved = engine.layout();
  // A reset step from the same layout moves it as a first step from scratch would.
  tsne::CpuEngine fresh(moved, problem.sparse);
  const tsne::StepRequest second_phase{.exaggeration = 1.0f, .momentum = 0.8f, .learning_rate = 200.0f};
  tsne::StepRequest reset = second_phase;
  reset.start = tsne::StepStart::Reset;
  ASSERT_TRUE(engine.step(reset));
  ASSERT_TRUE(fresh.step(second_phase));
  // Bit-for-bit equality: a reset step must match the first step of a new engine on the same
  // layout.
  EXPECT_EQ(engine.layout(), fresh.layout());

  tsne::CpuEngine wild(problem.layout, problem.sparse);
  bool refused = false;
  // An exaggeration and a learning rate of 1e30 are expected to drive the layout past what a step
  // accepts, and within three steps one must be refused.
  const tsne::StepRequest wild_step{.exaggeration = 1e30f, .momentum = 0.5f, .learning_rate = 1e30f};
  for (int i = 0; i < 3 && !refused; ++i) refused = !wild.step(wild_step);
  EXPECT_TRUE(refused);
}

TEST(TsneFftDriver, AffinitiesAreSymmetricAndSumToOne) {
  std::mt19937 generator(2);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  const std::size_t n = 400, d = 5;
  std::vector<float> points(n * d);
  for (float& v : points) v = normal(generator);
  // A view of n points with d coordinates each.
  const tessaloom_core::ArrayView2<float> view(points.data(), n, d);
  // A seed graph of 15 exact neighbours, widened to 40.
  auto seed = tessaloom_core::neighbors::knn_cpu(view, 15);
  ASSERT_TRUE(seed.ok());
  // Expansion widens each row to 40 candidates and keeps the 15 seeds in the front columns.
  const auto graph = tsne::expand_neighbours(view, seed.value(), 40);
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t c = 0; c < 15; ++c) EXPECT_EQ(graph.indices(i, c), seed.value().indices(i, c));
    // The distances in each row are non-decreasing.
    for (std::size_t c = 1; c < 40; ++c) EXPECT_LE(graph.distances(i, c - 1), graph.distances(i, c));
  }
  // Symmetric affinities at perplexity 12, as compressed rows.
  const auto affinities = tsne::symmetric_affinities(graph, 12.0f);
  double total = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t e = affinities.indptr[i]; e < affinities.indptr[i + 1]; ++e) {
      const std::size_t j = affinities.indices[e];
      EXPECT_NE(j, i);
      if (e > affinities.indptr[i]) {
        // Columns within a row strictly ascend, so no column repeats.
        EXPECT_LT(affinities.indices[e - 1], affinities.indices[e]);
      }
      // The mirrored entry holds the same value.
      const auto row =
          std::span(affinities.indices).subspan(affinities.indptr[j], affinities.indptr[j + 1] - affinities.indptr[j]);
      const auto found = std::find(row.begin(), row.end(), static_cast<std::uint32_t>(i));
      ASSERT_NE(found, row.end());
      // The value stored for (j, i) must equal the one stored for (i, j).
      EXPECT_EQ(affinities.values[affinities.indptr[j] + (found - row.begin())], affinities.values[e]);
      total += affinities.values[e];
    }
  }
  EXPECT_NEAR(total, 1.0, 1e-5);
}

TEST(TsneFftDriver, ExpansionRepeatsTheFarthestCandidate) {
  // Cells at 0, 1 and 3 with one seed neighbour each (1, 0 and 1): cell 2 reaches 1 and, through
  // it, 0; a row of 4 repeats the farther. Cell 0 reaches only 1.
  const std::vector<float> points = {0.0f, 1.0f, 3.0f};
  const tessaloom_core::ArrayView2<float> view(points.data(), 3, 1);
  auto seed = tessaloom_core::neighbors::knn_cpu(view, 1);
  ASSERT_TRUE(seed.ok());
  const auto graph = tsne::expand_neighbours(view, seed.value(), 4);
  for (std::size_t c = 0; c < 4; ++c) {
    // Cell 2's row of 4: its nearest point, 1, at distance 2, then three copies of 0 at distance
    // 3.
    EXPECT_EQ(graph.indices(2, c), c == 0 ? 1u : 0u);
    EXPECT_FLOAT_EQ(graph.distances(2, c), c == 0 ? 2.0f : 3.0f);
    // Cell 0 reaches only cell 1, repeated across its 4 slots.
    EXPECT_EQ(graph.indices(0, c), 1u);
  }
}

TEST(TsneFftDriver, MortonOrder) {
  // Corners: (0,0) code 0, (1,0) code 0x55555555, (0,1) code 0xAAAAAAAA, (1,1) code 0xFFFFFFFF.
  const std::vector<float> layout = {1.0f, 1.0f, 0.0f, 1.0f, 1.0f, 0.0f, 0.0f, 0.0f};
  // The four points (1, 1), (0, 1), (1, 0) and (0, 0) carry the codes from largest to smallest, so
  // ascending code order lists them as 3, 2, 1, 0.
  EXPECT_EQ(tsne::z_order(layout, 4), (std::vector<std::size_t>{3, 2, 1, 0}));
}

}  // namespace

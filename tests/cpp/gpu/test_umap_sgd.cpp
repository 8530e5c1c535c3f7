// The UMAP epoch kernel on the software device: host checks, its sample stream against a
// transcription of the hash, the layout quality against the CPU optimiser, and failure handling.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numeric>
#include <random>
#include <vector>

#include "core/neighbors/connectivities.hpp"
#include "core/neighbors/exact_knn.hpp"
#include "core/umap/fit_ab.hpp"
#include "core/umap/layout_problem.hpp"
#include "core/umap/umap.hpp"
#include "gpu/kernels/umap/umap_sgd.hpp"
#include "tests/cpp/gpu/gpu_test_support.hpp"

namespace umap = tessaloom_core::umap;
namespace neighbors = tessaloom_core::neighbors;
using gpu_test::SoftwareContext;
using tessaloom_core::Array2;
using tessaloom_gpu::kernels::umap_sgd::umap_optimize;
using umap::UmapParams;

namespace {

// Turns a Status into its displayed error text, or "" on success, so EXPECT_EQ can compare refusal
// messages directly and a success shows up as an empty string.
std::string failure(const tessaloom_core::Status& status) { return status ? "" : status.error().display(); }

// Bit mixer from which the reference derives its negative-sample stream; the kernel has to
// reproduce it bit for bit, because OneEdgeFollowsTheHashedSampleStream compares every coordinate
// to within a few ulp.
std::uint64_t scramble(std::uint64_t z) {
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

// One edge (j, k) of period 1 optimised epoch by epoch as the kernel describes it, one thread alone.
std::vector<float> one_edge_reference(std::vector<float> layout, std::size_t dim, std::uint32_t j, std::uint32_t k,
                                      const UmapParams& params) {
  // The curve coefficients a and b, derived from min_dist and spread, feed both the attraction and
  // the repulsion terms below.
  const auto curve = umap::fit_ab_params(params.min_dist, params.spread).value();
  // The number of vertices is the modulus for negative-sample picks, so the layout size has to be
  // a multiple of dim.
  const auto n_vertices = static_cast<std::uint32_t>(layout.size() / dim);
  auto clip = [](float v) { return std::clamp(v, -4.0f, 4.0f); };
  // The kernel is still dispatched for epoch 0, giving six dispatches when n_epochs is 6, but a
  // period-1 edge first fires at epoch 1, so here it fires in epochs 1 to 5.
  for (std::uint64_t epoch = 1; epoch < params.n_epochs; ++epoch) {  // a period of 1 fires from epoch 1 on
    // The learning rate decays linearly. Epoch 1 uses the full learning_rate, and with n_epochs =
    // 6, epoch 5 uses learning_rate * (1 - 4/6), which is a third of it.
    const float alpha =
        params.learning_rate * (1.0f - static_cast<float>(epoch - 1) / static_cast<float>(params.n_epochs));
    // This is a working copy of head j: every update to j in this epoch reads the copy and is
    // written back only at the end, while tail k is moved in place at once.
    std::vector<float> current(layout.begin() + j * dim, layout.begin() + (j + 1) * dim);
    std::vector<float> accumulated(dim);
    float dist_sq = 0.0f;
    for (std::size_t d = 0; d < dim; ++d)
      dist_sq += (current[d] - layout[k * dim + d]) * (current[d] - layout[k * dim + d]);
    // Attraction coefficient -2ab·d^(2b-2) / (1 + a·d^(2b)), with d² = dist_sq. It is set to 0 for
    // coincident points, since pow(0, b - 1) would be infinite when b < 1.
    const float coefficient = dist_sq > 0.0f ? (-2.0f * curve.a * curve.b * std::pow(dist_sq, curve.b - 1.0f)) /
                                                   (curve.a * std::pow(dist_sq, curve.b) + 1.0f)
                                             : 0.0f;
    for (std::size_t d = 0; d < dim; ++d) {
      // Each component is clipped to [-4, 4] before it is scaled by alpha. The same step moves j
      // and, with the opposite sign, k.
      const float step = clip(coefficient * (current[d] - layout[k * dim + d])) * alpha;
      accumulated[d] = step;
      current[d] += step;
      layout[k * dim + d] -= step;
    }
    // The stream state mixes the hashed seed with the hashed epoch, which sits in the high 32 bits
    // with the low bits left 0, so each epoch draws a different candidate sequence.
    std::uint64_t state = scramble(params.seed) ^ scramble(epoch << 32 | 0u);
    for (std::uint64_t s = 0; s < params.negative_sample_rate; ++s) {
      // Before each draw the state advances by a fixed odd constant. The top 32 bits of the mixed
      // state, modulo the vertex count, give candidate c.
      state += 0x9E3779B97F4A7C15ull;
      const auto c = static_cast<std::uint32_t>(scramble(state) >> 32) % n_vertices;
      // A draw that hits the head itself is skipped without a redraw, so an epoch can apply fewer
      // than negative_sample_rate repulsions.
      if (c == j) continue;
      float neg_sq = 0.0f;
      for (std::size_t d = 0; d < dim; ++d)
        neg_sq += (current[d] - layout[c * dim + d]) * (current[d] - layout[c * dim + d]);
      // Written as !(x > 0), the test also skips a NaN distance as well as a coincident candidate.
      if (!(neg_sq > 0.0f)) continue;
      // Repulsion coefficient 2b / ((0.001 + d²)(1 + a·d^(2b))), with its unit factor written out.
      const float repulsion =
          (2.0f * 1.0f * curve.b) / ((0.001f + neg_sq) * (curve.a * std::pow(neg_sq, curve.b) + 1.0f));
      for (std::size_t d = 0; d < dim; ++d) {
        // Only j moves under repulsion; candidate c stays where it is.
        const float step = clip(repulsion * (current[d] - layout[c * dim + d])) * alpha;
        accumulated[d] += step;
        current[d] += step;
      }
    }
    // Attraction and all repulsion steps land on the stored j together; current was only a working
    // copy.
    for (std::size_t d = 0; d < dim; ++d) layout[j * dim + d] += accumulated[d];
  }
  return layout;
}

// Trustworthiness of a layout: how far each point's nearest neighbours in the layout rank among its
// neighbours in the original space (1 when every layout neighbour is a true neighbour).
double trustworthiness(const Array2<float>& original, const std::vector<float>& layout, std::size_t dim,
                       std::size_t k) {
  // Each cell's ranking is a full sort of all n cells, so the cost grows as n² log n, which is
  // workable only for small inputs such as the 150 cells used below.
  const std::size_t n = original.rows();
  auto ranks_by = [&](auto distance, std::size_t i) {
    std::vector<std::size_t> order(n);
    std::iota(order.begin(), order.end(), 0);
    std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
      // Comparing (distance, index) pairs breaks equal distances by index, which keeps the
      // rankings deterministic.
      return std::make_pair(distance(i, a), a) < std::make_pair(distance(i, b), b);
    });
    return order;  // order[0] is i itself
  };
  auto original_distance = [&](std::size_t i, std::size_t j) {
    double s = 0.0;
    for (std::size_t d = 0; d < original.cols(); ++d) s += std::pow(double(original(i, d)) - original(j, d), 2);
    return s;
  };
  auto layout_distance = [&](std::size_t i, std::size_t j) {
    double s = 0.0;
    for (std::size_t d = 0; d < dim; ++d) s += std::pow(double(layout[i * dim + d]) - layout[j * dim + d], 2);
    return s;
  };
  double penalty = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    const auto by_original = ranks_by(original_distance, i);
    std::vector<std::size_t> rank(n);
    // This inverts the ordering, so rank[j] is j's position by original distance: 0 for i itself
    // and 1 for its nearest neighbour.
    for (std::size_t r = 0; r < n; ++r) rank[by_original[r]] = r;
    const auto by_layout = ranks_by(layout_distance, i);
    // Each of the k nearest layout neighbours, skipping position 0, which is i, is penalised by
    // how far its original rank exceeds k. For example, with k = 5 a layout neighbour of original
    // rank 8 adds 3.
    for (std::size_t m = 1; m <= k; ++m) penalty += std::max<double>(0.0, double(rank[by_layout[m]]) - double(k));
  }
  const auto cells = static_cast<double>(n), neighbours = static_cast<double>(k);
  // The normalisation divides by n·k·(2n − 3k − 1). With n = 150 and k = 5 that is 213000, so each
  // unit of penalty costs 2/213000, about 9.4e-6.
  return 1.0 - 2.0 / (cells * neighbours * (2.0 * cells - 3.0 * neighbours - 1.0)) * penalty;
}

}  // namespace

// Each call fixes the previous call's fault and breaks the next check, so the messages show the
// order in which the checks run.
TEST(UmapOptimize, HostChecksInOrderBeforeAnyGpuWork) {
  SoftwareContext gpu;
  std::vector<float> layout(12, 1.0f);
  const std::vector<std::uint32_t> head{0, 1}, tail{1, 5}, short_tail{1};
  const std::vector<float> period{1.0f, 2.0f};
  UmapParams params;

  EXPECT_EQ(failure(umap_optimize(*gpu.context, layout, 17, head, short_tail, period, params)),
            "expected a row-major layout with 1..=16 columns, got 12 values in 17 columns");
  EXPECT_EQ(failure(umap_optimize(*gpu.context, layout, 5, head, short_tail, period, params)),
            "expected a row-major layout with 1..=16 columns, got 12 values in 5 columns");
  // With 2 columns, the 12 values make 6 vertices, so the shape passes and the edge lengths are
  // checked next.
  EXPECT_EQ(failure(umap_optimize(*gpu.context, layout, 2, head, short_tail, period, params)),
            "expected head, tail and epochs_per_sample of equal length, got 2, 1, 2");
  // With 3 columns there are only 4 vertices, so tail endpoint 5 is out of range.
  EXPECT_EQ(failure(umap_optimize(*gpu.context, layout, 3, head, tail, period, params)),
            "expected edge endpoints below 4, got an endpoint outside the embedding");
  // No edge, or no epoch: nothing to do, the layout untouched.
  EXPECT_TRUE(umap_optimize(*gpu.context, layout, 2, {}, {}, {}, params));
  // Zero epochs succeeds even with spread −1, which shows that the no-work return comes before
  // parameter validation.
  params.n_epochs = 0;
  params.spread = -1.0f;
  EXPECT_TRUE(umap_optimize(*gpu.context, layout, 2, head, tail, period, params));
  EXPECT_EQ(layout, std::vector<float>(12, 1.0f));
  params.n_epochs = 3;
  EXPECT_EQ(failure(umap_optimize(*gpu.context, layout, 2, head, tail, period, params)),
            "spread must be greater than 0, got -1");
  // Counts the kernel holds in 32 bits are refused, never truncated.
  params.spread = 1.0f;
  // 2^32 is one past the largest 32-bit count.
  params.negative_sample_rate = std::uint64_t{1} << 32;
  EXPECT_EQ(failure(umap_optimize(*gpu.context, layout, 2, head, tail, period, params)),
            "negative_sample_rate must be at most 4294967295 for the GPU optimiser, got 4294967296");
  params.negative_sample_rate = 5;
  params.n_epochs = std::uint64_t{1} << 32;
  EXPECT_EQ(failure(umap_optimize(*gpu.context, layout, 2, head, tail, period, params)),
            "n_epochs must be at most 4294967295 for the GPU optimiser, got 4294967296");
  // No refusal or no-op compiled a kernel.
  EXPECT_TRUE(gpu.device->compilations().empty());
  EXPECT_EQ(layout, std::vector<float>(12, 1.0f));
}

TEST(UmapOptimize, OneEdgeFollowsTheHashedSampleStream) {
  // The last seed has its high 32 bits set, so those bits must enter the hash for kernel and
  // reference to agree.
  for (const std::uint64_t seed : {std::uint64_t{0}, std::uint64_t{42}, std::uint64_t{0x123456789ABCDEF0}}) {
    SoftwareContext gpu;
    std::vector<float> layout(20 * 2);
    std::mt19937 generator(static_cast<unsigned>(seed));
    std::uniform_real_distribution<float> uniform(0.0f, 10.0f);
    for (float& v : layout) v = uniform(generator);
    UmapParams params;
    params.n_epochs = 6;
    params.negative_sample_rate = 4;
    params.seed = seed;
    // The reference takes the layout by value, so it runs on a copy taken before the kernel
    // updates the layout in place.
    const std::vector<float> expected = one_edge_reference(layout, 2, 3, 7, params);
    const std::vector<std::uint32_t> head{3}, tail{7};
    const std::vector<float> period{1.0f};
    ASSERT_TRUE(umap_optimize(*gpu.context, layout, 2, head, tail, period, params));
    // Every coordinate is compared, including vertices the edge never touches, so a negative
    // sample that moved its candidate would fail here.
    for (std::size_t i = 0; i < layout.size(); ++i) EXPECT_FLOAT_EQ(layout[i], expected[i]) << "value " << i;

    const auto dispatches = gpu.device->dispatches();
    // One dispatch per epoch, epoch 0 included, even though the edge first fires at epoch 1.
    ASSERT_EQ(dispatches.size(), 6u);  // one per epoch, one thread each
    EXPECT_EQ(dispatches[0].grid, 1u);
    EXPECT_EQ(dispatches[0].threads, 1u);
    EXPECT_EQ(dispatches[0].argument_lengths[4], 48u);
    const auto compiled = gpu.device->compilations();
    ASSERT_EQ(compiled.size(), 1u);
    // One compilation for six dispatches means the kernel is reused across epochs.
    ASSERT_TRUE(compiled[0].language.has_value());
    EXPECT_EQ(compiled[0].language->major, 3);
    EXPECT_EQ(compiled[0].language->minor, 0);
  }
}

TEST(UmapOptimize, LayoutAsTrustworthyAsTheCpuOptimiser) {
  constexpr std::size_t kCells = 150, kDims = 8;
  Array2<float> points(kCells, kDims);
  std::mt19937 generator(5);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  for (std::size_t i = 0; i < kCells; ++i) {
    // Three clusters: each point is shifted by 6 along dimension i % 3.
    for (std::size_t d = 0; d < kDims; ++d) points(i, d) = normal(generator) + (d == i % 3 ? 6.0f : 0.0f);
  }
  const auto graph = neighbors::connectivities(neighbors::knn_cpu(points.view(), 10).value()).value();
  UmapParams params;
  params.n_epochs = 100;
  params.seed = 3;

  // Both optimisers start from the same graph and params. layout_problem supplies the initial
  // layout, the edge lists and the epochs per sample that the GPU run consumes.
  const auto cpu_layout = umap::umap(graph, params).value();
  std::vector<float> cpu(cpu_layout.flat().begin(), cpu_layout.flat().end());
  auto problem = umap::layout_problem(graph, params).value();
  SoftwareContext gpu;
  ASSERT_TRUE(
      umap_optimize(*gpu.context, problem.layout, 2, problem.head, problem.tail, problem.epochs_per_sample, params));
  for (float v : problem.layout) ASSERT_TRUE(std::isfinite(v));
  const double cpu_trust = trustworthiness(points, cpu, 2, 5);
  const double gpu_trust = trustworthiness(points, problem.layout, 2, 5);
  EXPECT_GT(cpu_trust, 0.8);
  // The test allows a 0.02 margin against the CPU result rather than asking for equal layouts.
  EXPECT_GE(gpu_trust, cpu_trust - 0.02) << "CPU " << cpu_trust << ", GPU " << gpu_trust;
}

TEST(UmapOptimize, FailedCommandBufferIsAKernelErrorAndLeavesTheLayout) {
  SoftwareContext gpu;
  std::vector<float> layout{0.0f, 0.0f, 1.0f, 1.0f, 3.0f, 0.5f};
  const std::vector<float> before = layout;
  const std::vector<std::uint32_t> head{0, 1}, tail{1, 2};
  const std::vector<float> period{1.0f, 1.0f};
  // Every command buffer is made to end in the error state.
  gpu.device->fail_command_buffers(true);
  EXPECT_EQ(failure(umap_optimize(*gpu.context, layout, 2, head, tail, period, UmapParams{})),
            "Metal kernel umap_sgd_epoch: dispatch ended in state Error");
  // After the failed dispatch the host layout is left as it was.
  EXPECT_EQ(layout, before);
  // Every device object is released on the failure path too.
  EXPECT_EQ(gpu.device->live_objects(), 0u);
}

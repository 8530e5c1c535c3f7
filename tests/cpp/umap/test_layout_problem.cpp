/*
 * Tests the UMAP layout setup: the Taus88 generator seeded through SplitMix64, filtering graph
 * edges into a sampling schedule, assembling a layout problem, rescaling the initial coordinates,
 * and sizing parallel chunks. Each test checks against values worked out independently, not
 * against the library's own helpers, except where the problem must match them exactly.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "core/umap/layout_problem.hpp"
#include "core/umap/taus88.hpp"
#include "core/umap/umap.hpp"

namespace umap = tessaloom_core::umap;
using tessaloom_core::sparse::CsrMatrix;

namespace {

// Builds a square CSR graph whose row count is the length of indptr minus one; value() assumes the
// input is well formed.
CsrMatrix graph(std::vector<std::uint32_t> indptr, std::vector<std::uint32_t> indices, std::vector<float> values) {
  const std::uint64_t n = indptr.size() - 1;
  return CsrMatrix::create(std::move(indptr), std::move(indices), std::move(values), n).value();
}

// SplitMix64 written out step by step, independent of the library's finaliser.
std::uint64_t splitmix_output(std::uint64_t base, std::uint64_t k) {
  std::uint64_t z = base + k * 0x9E3779B97F4A7C15ull;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

}  // namespace

TEST(Taus88, SeedsFromSplitMixAndStepsEachComponent) {
  const std::uint64_t base = 0x0123456789ABCDEFull;
  // ORing in 2, 8 and 16 keeps each seed above its component's lower bound of 1, 7 and 15.
  std::uint32_t s1 = static_cast<std::uint32_t>(splitmix_output(base, 1)) | 2u;
  std::uint32_t s2 = static_cast<std::uint32_t>(splitmix_output(base, 2)) | 8u;
  std::uint32_t s3 = static_cast<std::uint32_t>(splitmix_output(base, 3)) | 16u;
  umap::Taus88 generator = umap::Taus88::from_base(base);
  for (int i = 0; i < 1000; ++i) {
    // The three recurrences with their bit masks, as L'Ecuyer publishes them.
    s1 = ((s1 & 4294967294u) << 12) ^ (((s1 << 13) ^ s1) >> 19);
    s2 = ((s2 & 4294967288u) << 4) ^ (((s2 << 2) ^ s2) >> 25);
    s3 = ((s3 & 4294967280u) << 17) ^ (((s3 << 3) ^ s3) >> 11);
    // Each draw must equal the XOR of the three components, checked over 1000 draws.
    ASSERT_EQ(generator.next_u32(), s1 ^ s2 ^ s3) << "draw " << i;
  }
}

TEST(EdgeList, KeepsPositiveEdgesAtOrAboveTheThresholdInStorageOrder) {
  // Max weight 2 over 4 epochs: threshold 0.5. Kept: 2 (period 1), 0.5 (exactly the threshold), the
  // duplicate 1 twice, the diagonal 1; dropped: 0.25, 0, -1 and NaN.
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const CsrMatrix g = graph({0, 4, 7, 10}, {1, 2, 1, 0, 2, 2, 1, 0, 2, 1},
                            {2.0f, 0.25f, 0.0f, 0.5f, 1.0f, 1.0f, -1.0f, nan, 1.0f, 0.75f});
  const umap::EdgeList edges = umap::EdgeList::from_graph(g, 4);
  // Epochs per sample is max weight over edge weight: row 0 keeps 0→1 with 2/2 = 1 and 0→0 with
  // 2/0.5 = 4, and row 2 keeps 2→1 with 2/0.75.
  EXPECT_EQ(edges.head, (std::vector<std::uint32_t>{0, 0, 1, 1, 2, 2}));
  EXPECT_EQ(edges.tail, (std::vector<std::uint32_t>{1, 0, 2, 2, 2, 1}));
  EXPECT_EQ(edges.epochs_per_sample, (std::vector<double>{1.0, 4.0, 2.0, 2.0, 2.0, 2.0 / 0.75}));
  // One epoch keeps only the edges of the maximum weight.
  EXPECT_EQ(umap::EdgeList::from_graph(g, 1).size(), 1u);
}

TEST(LayoutProblem, HandsOverTheEdgesAndTheRescaledLayout) {
  const CsrMatrix g = graph({0, 1, 2, 2}, {1, 0}, {1.0f, 0.3f});
  umap::UmapParams params;
  params.n_components = 3;
  params.n_epochs = 10;
  params.seed = 42;
  const umap::LayoutProblem problem = umap::layout_problem(g, params).value();
  EXPECT_EQ(problem.n_vertices, 3u);
  EXPECT_EQ(problem.head, (std::vector<std::uint32_t>{0, 1}));
  EXPECT_EQ(problem.tail, (std::vector<std::uint32_t>{1, 0}));
  // The period is computed in double from the float weight and only then narrowed, so the expected
  // value repeats that order.
  EXPECT_EQ(problem.epochs_per_sample, (std::vector<float>{1.0f, static_cast<float>(1.0 / static_cast<double>(0.3f))}));
  std::vector<float> expected = umap::random_layout(3, 3, 42);
  umap::rescale_to_init_range(expected, 3);
  EXPECT_EQ(problem.layout, expected);
  // The layout is row-major, with vertex i's coordinate d at i·3 + d, so these gather column d.
  for (std::size_t d = 0; d < 3; ++d) {
    const float column[3] = {expected[d], expected[3 + d], expected[6 + d]};
    EXPECT_EQ(*std::min_element(column, column + 3), 0.0f);
    EXPECT_EQ(*std::max_element(column, column + 3), 10.0f);
  }
  const auto fitted = umap::fit_ab_params(params.min_dist, params.spread).value();
  EXPECT_EQ(problem.a, fitted.a);
  EXPECT_EQ(problem.b, fitted.b);
}

TEST(LayoutProblem, ConstantColumnsBecomeZero) {
  std::vector<float> layout{3.0f, 1.0f, 3.0f, 2.0f};
  umap::rescale_to_init_range(layout, 2);
  // Column 0 holds {3, 3} and is constant, so it becomes zeros; column 1 holds {1, 2}, which maps
  // to 0 and 10.
  EXPECT_EQ(layout, (std::vector<float>{0.0f, 0.0f, 0.0f, 10.0f}));
  std::vector<float> single = umap::random_layout(1, 4, 7);
  umap::rescale_to_init_range(single, 4);
  // With one vertex every column is constant, so the whole layout becomes zero.
  EXPECT_EQ(single, std::vector<float>(4, 0.0f));
}

TEST(LayoutProblem, ImpossibleLayoutSizeIsAnAllocationFailure) {
  // A request this large must surface as std::bad_alloc rather than as some other error.
  EXPECT_THROW(umap::random_layout(std::uint64_t{1} << 40, std::uint64_t{1} << 40, 0), std::bad_alloc);
}

TEST(UmapParallel, ChunkLengthFollowsThePoolSize) {
  // These cases fit the rule of dividing n by eight times the pool size, with a floor of 2048:
  // 4096/64 = 64 and 100/8 = 12 both rise to the floor, while 131136/64 = 2049 stays above it.
  EXPECT_EQ(umap::parallel_chunk_length(4096, 8), 2048u);
  EXPECT_EQ(umap::parallel_chunk_length(10'000'000, 8), 10'000'000u / 64);
  EXPECT_EQ(umap::parallel_chunk_length(131'072, 8), 2048u);  // exactly 2048 per chunk: the floor
  EXPECT_EQ(umap::parallel_chunk_length(131'136, 8), 2049u);
  EXPECT_EQ(umap::parallel_chunk_length(100, 1), 2048u);
}

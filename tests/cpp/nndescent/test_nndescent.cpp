/*
 * Tests for the approximate nearest-neighbour graph builder and its parts: the bounded neighbour
 * heap, the hashed random streams and index draws, the random projection trees' leaf partition and
 * default tree counts, and how knn_approximate treats degenerate parameters and oversized inputs.
 * The helpers build a deterministic block of points and return the neighbour ids of a run, so two
 * runs with different parameters can be compared id for id.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <numeric>
#include <set>
#include <vector>

#include "core/nndescent/draws.hpp"
#include "core/nndescent/heaps.hpp"
#include "core/nndescent/nndescent.hpp"
#include "core/nndescent/trees.hpp"

namespace nndescent = tessaloom_core::nndescent;
using nndescent::NnDescentParams;
using nndescent::detail::Heap;
using tessaloom_core::ArrayView2;

namespace {

std::vector<float> grid_points(std::size_t n, std::size_t d) {
  std::vector<float> values(n * d);
  for (std::size_t i = 0; i < values.size(); ++i) values[i] = static_cast<float>((i * 7919) % 101) * 0.25f;
  return values;
}

// The neighbour ids of knn_approximate on grid points (n x d), which must succeed.
std::vector<std::uint32_t> approximate_ids(std::size_t n, std::size_t d, std::size_t k, const NnDescentParams& params) {
  const auto values = grid_points(n, d);
  auto graph = nndescent::knn_approximate(ArrayView2<float>(values.data(), n, d), k, params);
  // EXPECT, not ASSERT, because gtest's ASSERT macros only work in functions returning void; the
  // early empty return keeps value() from being called on a failed result.
  EXPECT_TRUE(graph.ok());
  if (!graph.ok()) return {};
  // The ids are laid out row by row, k per row, so row i holds positions [i * k, i * k + k).
  const auto ids = graph.value().indices.flat();
  return {ids.begin(), ids.end()};
}

}  // namespace

TEST(NnDescentHeap, KeepsTheKNearestByDistanceThenId) {
  const std::size_t k = 3;
  // The heap writes into storage the caller owns, sized here one beyond the k kept entries.
  std::vector<nndescent::detail::Entry> room(k + 1);
  Heap heap(room.data());
  EXPECT_TRUE(heap.push(7, k, 2.0f));
  EXPECT_TRUE(heap.push(5, k, 2.0f));  // same distance, smaller id: goes first
  EXPECT_FALSE(heap.push(7, k, 1.0f));  // already listed
  EXPECT_FALSE(heap.push(9, k, std::numeric_limits<float>::infinity()));  // never enters, even when short
  EXPECT_TRUE(heap.push(1, k, 3.0f));
  EXPECT_FALSE(heap.push(0, k, 3.0f));  // equal to the k-th distance: refused whatever the id
  EXPECT_TRUE(heap.push(4, k, 0.5f));   // evicts the last entry
  ASSERT_EQ(heap.size(), k);
  // Trace: after 7, 5 and 1 the heap holds 5 (2.0), 7 (2.0) and 1 (3.0); pushing 4 at 0.5 evicts
  // 1, the largest, leaving 4, 5, 7 in ascending order, each still marked new.
  const std::uint32_t expected_ids[] = {4, 5, 7};
  for (std::size_t c = 0; c < k; ++c) {
    EXPECT_EQ(heap.entries()[c].index, expected_ids[c]);
    EXPECT_TRUE(heap.entries()[c].is_new);
  }
  // A full heap's limit is its k-th distance, here 2.0 from id 7; asking for k + 1 with only three
  // entries gives infinity.
  EXPECT_EQ(heap.limit(k), 2.0f);
  EXPECT_EQ(heap.limit(k + 1), std::numeric_limits<float>::infinity());
}

TEST(NnDescentStreams, ConstantPartsOfTheHashedSums) {
  // (tag + 1) * golden ratio + the counter multiplier, the constants every stream adds to the seed.
  auto constant_part = [](std::uint64_t tag) { return (tag + 1) * 0x9E3779B97F4A7C15ull + 0xD1B54A32D192ED03ull; };
  // Each stream tag's constant is pinned separately, so changing any tag's value changes its
  // expected sum.
  EXPECT_EQ(constant_part(nndescent::detail::kTreeStream), 0x518317185FF36918ull);
  EXPECT_EQ(constant_part(nndescent::detail::kFillStream), 0x3684C43798C06918ull);
  EXPECT_EQ(constant_part(nndescent::detail::kSampleStream), 0x984E46C3D7DD6918ull);
  EXPECT_EQ(constant_part(nndescent::detail::kMergeStream), 0xE9C239013CDD6918ull);
}

TEST(NnDescentStreams, IndexDrawsStayInRange) {
  using nndescent::detail::index_draw;
  // All-ones is the largest 64-bit hash; the unit draw must still stay below 1.
  EXPECT_LT(nndescent::detail::unit_draw(~std::uint64_t{0}), 1.0);
  // A range of 0 and a range of 1 both yield index 0.
  EXPECT_EQ(index_draw(~std::uint64_t{0}, 0), 0u);
  EXPECT_EQ(index_draw(~std::uint64_t{0}, 1), 0u);
  // The largest hash maps to the last index, 9 of 10.
  EXPECT_EQ(index_draw(~std::uint64_t{0}, 10), 9u);
  // unit_draw * m rounds up to m itself here; the modulo folds it back into range.
  EXPECT_LT(index_draw(~std::uint64_t{0}, ~std::uint64_t{0}), ~std::uint64_t{0});
  // A thousand counters on stream tag 3 under seed 42 must all land in [0, 7).
  for (std::uint64_t counter = 0; counter < 1000; ++counter) {
    EXPECT_LT(index_draw(nndescent::detail::stream_hash(42, 3, counter), 7), 7u);
  }
}

TEST(NnDescentTrees, DefaultTreeCounts) {
  // The count grows with n (8, 15, 32 for the three larger sizes), and a single point still gets 6
  // trees.
  EXPECT_EQ(nndescent::detail::default_tree_count(100), 8u);
  EXPECT_EQ(nndescent::detail::default_tree_count(10'000), 15u);
  EXPECT_EQ(nndescent::detail::default_tree_count(1'000'000), 32u);
  EXPECT_EQ(nndescent::detail::default_tree_count(1), 6u);
}

// The tree's order must be a permutation of 0..n-1, and its leaves must be non-empty [start, end)
// ranges into order, at most leaf_size long, covering exactly n positions and agreeing with
// leaf_of for every point they hold.
TEST(NnDescentTrees, LeavesPartitionThePoints) {
  const std::size_t n = 1000;
  const std::size_t d = 3;
  const auto values = grid_points(n, d);
  for (const std::size_t leaf_size : {1u, 7u, 30u}) {
    const auto tree = nndescent::detail::build_tree(ArrayView2<float>(values.data(), n, d), leaf_size, 5, 2);
    std::vector<std::uint32_t> sorted = tree.order;
    std::sort(sorted.begin(), sorted.end());
    std::vector<std::uint32_t> ids(n);
    std::iota(ids.begin(), ids.end(), 0u);
    EXPECT_EQ(sorted, ids);
    std::size_t covered = 0;
    for (std::size_t leaf = 0; leaf < tree.leaves.size(); ++leaf) {
      const auto [start, end] = tree.leaves[leaf];
      EXPECT_LT(start, end);
      EXPECT_LE(end - start, leaf_size);
      covered += end - start;
      for (std::uint32_t position = start; position < end; ++position) {
        EXPECT_EQ(tree.leaf_of[tree.order[position]], leaf);
      }
    }
    EXPECT_EQ(covered, n);
  }
}

TEST(NnDescentTrees, IdenticalPointsStillSplitDownToTheLeafSize) {
  // Every margin is 0: the points are sent by coin flips, or the range is halved.
  const std::vector<float> values(200 * 2, 1.5f);
  const auto tree = nndescent::detail::build_tree(ArrayView2<float>(values.data(), 200, 2), 1, 0, 0);
  // With a leaf size of 1, all 200 identical points must still end in 200 single-point leaves.
  EXPECT_EQ(tree.leaves.size(), 200u);
}

TEST(NnDescent, ExplicitLeafSizeZeroActsAsOne) {
  // A range of one point cannot be split: a leaf size of 0 would never end the tree construction.
  NnDescentParams params;
  params.n_trees = 3;
  params.leaf_size = 0;
  const auto zero = approximate_ids(60, 2, 4, params);
  params.leaf_size = 1;
  // A leaf size of 0 must give the same graph as 1, id for id.
  EXPECT_EQ(zero, approximate_ids(60, 2, 4, params));
}

TEST(NnDescent, MaxCandidatesZeroActsAsOne) {
  NnDescentParams params;
  params.seed = 11;
  params.max_candidates = 0;
  const auto zero = approximate_ids(400, 3, 5, params);
  params.max_candidates = 1;
  // With seed 11 fixed, max_candidates 0 and 1 must produce identical graphs.
  EXPECT_EQ(zero, approximate_ids(400, 3, 5, params));
}

TEST(NnDescent, WithoutTreesOrIterationsTheRandomFillStillFillsEveryRow) {
  NnDescentParams params;
  params.n_trees = 0;
  params.n_iters = 0;
  // With no trees and no iterations only the random fill runs; each of the 50 rows must still get
  // 3 distinct neighbours, none of them the row itself.
  const auto ids = approximate_ids(50, 2, 3, params);
  ASSERT_EQ(ids.size(), 150u);
  for (std::size_t i = 0; i < 50; ++i) {
    const std::set<std::uint32_t> row(ids.begin() + 3 * i, ids.begin() + 3 * i + 3);
    EXPECT_EQ(row.size(), 3u);
    EXPECT_FALSE(row.contains(static_cast<std::uint32_t>(i)));
  }
}

TEST(NnDescent, MoreCellsThanThirtyTwoBitIdsAreRefusedBeforeAnyRead) {
  // The view is never read: the count alone is refused.
  const ArrayView2<float> huge(nullptr, (std::size_t{1} << 32), 1);
  auto graph = nndescent::knn_approximate(huge, 1, NnDescentParams{});
  ASSERT_FALSE(graph.ok());
  // The message names the limit, 2^32 - 1, and the refused count.
  EXPECT_EQ(graph.error().display(),
            "embedding must be at most 4294967295 cells, since cell ids are 32-bit, got 4294967296");
}

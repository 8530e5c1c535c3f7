#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <vector>

#include "core/base/random.hpp"
#include "core/cluster/aggregate.hpp"
#include "core/cluster/graph.hpp"
#include "core/cluster/leiden.hpp"
#include "core/cluster/modularity.hpp"
#include "core/cluster/optimise.hpp"
#include "core/sparse/csr_matrix.hpp"

namespace cluster = tessaloom_core::cluster;
using tessaloom_core::random::SeededRng;
using tessaloom_core::sparse::CsrMatrix;

namespace {

CsrMatrix csr(std::vector<std::uint32_t> indptr, std::vector<std::uint32_t> indices, std::vector<float> values) {
  const std::uint64_t n = indptr.size() - 1;
  return CsrMatrix::create(std::move(indptr), std::move(indices), std::move(values), n).value();
}

cluster::Graph graph_of(const CsrMatrix& matrix) { return cluster::Graph::from_csr(matrix).value(); }

// Two triangles {0, 1, 2} and {3, 4, 5} joined by the weak edge 2 - 3, stored both ways.
CsrMatrix two_triangles() {
  return csr({0, 2, 4, 7, 10, 12, 14}, {1, 2, 0, 2, 0, 1, 3, 2, 4, 5, 3, 5, 3, 4},
             {1, 1, 1, 1, 1, 1, 0.1f, 0.1f, 1, 1, 1, 1, 1, 1});
}

}  // namespace

TEST(ClusteringGraph, RowsFillInStorageOrderWithHalvedWeights) {
  // Stored: row 0: (0, 1, 2), (0, 0, 4); row 1: (1, 2, 6); row 2: (2, 0, 8).
  const auto graph = graph_of(csr({0, 2, 3, 4}, {1, 0, 2, 0}, {2, 4, 6, 8}));
  EXPECT_EQ(graph.offsets, (std::vector<std::size_t>{0, 4, 6, 8}));
  // Row 0: its own entries (the self loop's two copies side by side), then the entry appended by row 2.
  EXPECT_EQ(graph.targets, (std::vector<std::uint32_t>{1, 0, 0, 2, 0, 2, 1, 0}));
  EXPECT_EQ(graph.weights, (std::vector<double>{1, 2, 2, 4, 1, 3, 3, 4}));
  EXPECT_EQ(graph.strengths, (std::vector<double>{9, 4, 7}));
  EXPECT_EQ(graph.total, 20.0);
  const auto row = graph.row(1);
  EXPECT_EQ(std::vector<std::uint32_t>(row.targets.begin(), row.targets.end()), (std::vector<std::uint32_t>{0, 2}));
  EXPECT_THROW((void)graph.row(3), std::out_of_range);
}

TEST(ClusteringGraph, BrokenInvariantsOfScoreAndGroupingThrow) {
  const auto graph = graph_of(two_triangles());
  const std::vector<std::uint32_t> labels{0, 0, 0, 1, 1, 2};
  EXPECT_THROW((void)cluster::score(graph, labels, 2, 1.0), std::out_of_range);
  EXPECT_THROW((void)cluster::group_by(labels, 2), std::out_of_range);
}

TEST(Describe, NumbersBySizeThenOldId) {
  const auto graph = graph_of(csr({0, 1, 2, 3, 4, 5}, {1, 0, 3, 4, 2}, {1, 1, 1, 1, 1}));
  const auto communities = cluster::describe(graph, {1, 1, 0, 2, 2}, 3, 1.0);
  EXPECT_EQ(communities.labels, (std::vector<std::uint32_t>{0, 0, 2, 1, 1}));
  EXPECT_EQ(communities.n_communities, 3u);
  EXPECT_EQ(communities.modularity, cluster::score(graph, communities.labels, 3, 1.0));
}

TEST(Partition, CompactAndGroupBy) {
  const std::vector<std::uint32_t> labels{7, 3, 7, 9, 3};
  const auto compacted = cluster::compact(labels);
  EXPECT_EQ(compacted.labels, (std::vector<std::uint32_t>{1, 0, 1, 2, 0}));
  EXPECT_EQ(compacted.count, 3u);
  EXPECT_EQ(cluster::compact(std::vector<std::uint32_t>{}).count, 0u);
  const auto groups = cluster::group_by(compacted.labels, 4);
  EXPECT_EQ(groups.offsets, (std::vector<std::size_t>{0, 2, 4, 5, 5}));
  EXPECT_EQ(groups.members, (std::vector<std::uint32_t>{1, 4, 0, 2, 3}));
}

TEST(Aggregate, MergesTargetsAscendingAndKeepsTheTotal) {
  const auto graph = graph_of(two_triangles());
  const std::vector<std::uint32_t> labels{1, 1, 1, 0, 0, 0};
  const auto coarse = cluster::aggregate(graph, labels, 2);
  EXPECT_EQ(coarse.offsets, (std::vector<std::size_t>{0, 2, 4}));
  EXPECT_EQ(coarse.targets, (std::vector<std::uint32_t>{0, 1, 0, 1}));
  // Each triangle edge is stored twice at half weight in each direction: weight 6 inside a group.
  EXPECT_DOUBLE_EQ(coarse.weights[0], 6.0);
  EXPECT_DOUBLE_EQ(coarse.weights[1], 0.1f);
  EXPECT_EQ(coarse.total, graph.total);
  EXPECT_EQ(coarse.strengths[0], coarse.weights[0] + coarse.weights[1]);
  EXPECT_EQ(cluster::score(coarse, std::vector<std::uint32_t>{0, 1}, 2, 1.0), cluster::score(graph, labels, 2, 1.0));
}

TEST(Shuffle, DrawsBelowEachLengthFromTheTop) {
  // Written out from the rule: i from the length down to 2, zone = (i << clz(i)) - 1, words drawn
  // until the low half of word * i is within the zone, and entries i - 1 and (word * i) >> 32 swapped.
  auto rng = SeededRng::from_seed(7);
  auto twin = SeededRng::from_seed(7);
  std::vector<std::uint32_t> list{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  std::vector<std::uint32_t> expected = list;
  cluster::shuffle(rng, list);
  for (std::uint32_t i = static_cast<std::uint32_t>(expected.size()); i >= 2; --i) {
    const std::uint32_t zone = (i << __builtin_clz(i)) - 1;
    std::uint64_t product;
    do {
      product = std::uint64_t{twin.next_u32()} * i;
    } while (static_cast<std::uint32_t>(product) > zone);
    std::swap(expected[i - 1], expected[product >> 32]);
  }
  EXPECT_EQ(list, expected);
  EXPECT_EQ(rng.next_u32(), twin.next_u32());
  std::vector<std::uint32_t> one{5};
  cluster::shuffle(rng, one);  // draws nothing
  EXPECT_EQ(rng.next_u32(), twin.next_u32());
}

TEST(Optimise, NodesWithOnlyNegativeGainsTakeTheTopFreeId) {
  // Two nodes joined by one edge, both in community 0, at a resolution where staying loses: the
  // node taken first moves to the free id 1 and the other then has no better place.
  const auto graph = graph_of(csr({0, 1, 1}, {1}, {1}));
  const std::vector<std::uint32_t> labels{0, 0};
  auto rng = SeededRng::from_seed(3);
  const auto result = cluster::optimise(graph, labels, 1, cluster::Method::Louvain, rng, 10.0);
  EXPECT_EQ(result.count, 2u);
  EXPECT_NE(result.labels[0], result.labels[1]);
  EXPECT_EQ(labels, (std::vector<std::uint32_t>{0, 0}));
}

TEST(Optimise, FreeIdsAreTakenSmallestFirst) {
  // The path 0 - 1 - 2 in one community at a resolution where every gain is negative: the free-id
  // stack holds 2, 1 with 1 on top, so the first node taken moves to 1, the second to 2, and the
  // third, left alone, returns to its emptied id 0.
  const auto graph = graph_of(csr({0, 1, 2, 2}, {1, 2}, {1, 1}));
  auto rng = SeededRng::from_seed(11);
  auto twin = SeededRng::from_seed(11);
  std::vector<std::uint32_t> order{0, 1, 2};
  cluster::shuffle(twin, order);
  const auto result =
      cluster::optimise(graph, std::vector<std::uint32_t>{0, 0, 0}, 1, cluster::Method::Louvain, rng, 10.0);
  std::vector<std::uint32_t> expected(3);
  expected[order[0]] = 1;
  expected[order[1]] = 2;
  expected[order[2]] = 0;
  EXPECT_EQ(result.labels, expected);
  EXPECT_EQ(result.count, 3u);
}

TEST(Optimise, SingletonsThatLoseEverywhereStayPut) {
  // From singletons the free-id stack starts empty; a lone node pushes its own id when taken out,
  // so with every gain negative it returns to it and nothing moves.
  const auto graph = graph_of(csr({0, 1, 1}, {1}, {1}));
  auto rng = SeededRng::from_seed(3);
  for (const auto method : {cluster::Method::Leiden, cluster::Method::Louvain}) {
    const auto result = cluster::optimise(graph, std::vector<std::uint32_t>{0, 1}, 2, method, rng, 10.0);
    EXPECT_EQ(result.labels, (std::vector<std::uint32_t>{0, 1}));
  }
}

TEST(Optimise, TwoTrianglesSplitAtTheWeakEdge) {
  for (const std::uint64_t seed : {0u, 1u, 2u, 3u}) {
    const auto leiden = cluster::leiden(two_triangles(), 1.0, 2, seed).value();
    EXPECT_EQ(leiden.labels, (std::vector<std::uint32_t>{0, 0, 0, 1, 1, 1}));
    const auto louvain = cluster::louvain(two_triangles(), 1.0, seed).value();
    EXPECT_EQ(louvain.labels, leiden.labels);
    EXPECT_EQ(louvain.modularity, leiden.modularity);
  }
}

#include "core/nndescent/initial_lists.hpp"

#include <algorithm>
#include <span>

#include "core/base/parallel.hpp"
#include "core/nndescent/draws.hpp"

namespace tessaloom_core::nndescent::detail {

namespace {

// Offers every member of a leaf each other member, in leaf order. The squared distance is symmetric
// to the bit, so each pair is computed once.
void offer_small_leaf(std::span<const std::uint32_t> leaf, const RowBlock& block, NeighbourTable& table,
                      std::vector<float>& pairs, std::vector<float>& row) {
  const std::size_t s = leaf.size();
  pairs.resize(s * s);
  row.resize(block.stride());
  for (std::size_t a = 0; a + 1 < s; ++a) {
    block.distances(a, a + 1, row.data());
    for (std::size_t t = a + 1; t < s; ++t) pairs[a * s + t] = pairs[t * s + a] = row[t];
  }
  const std::size_t k = table.k();
  for (std::size_t a = 0; a < s; ++a) {
    Heap& heap = table.heap(leaf[a]);
    // The push's own first test, kept here so that refused candidates cost one comparison.
    float limit = heap.limit(k);
    for (std::size_t t = 0; t < s; ++t) {
      const float distance = pairs[a * s + t];
      if (t == a || distance >= limit) continue;
      if (heap.push(leaf[t], k, distance)) limit = heap.limit(k);
    }
  }
}

// The same for the members at positions [begin, end) of a large leaf, one member at a time.
void offer_large_leaf(std::span<const std::uint32_t> leaf, const RowBlock& block, std::size_t begin, std::size_t end,
                      NeighbourTable& table) {
  std::vector<float> row(block.stride());
  for (std::size_t a = begin; a < end; ++a) {
    block.distances(a, 0, row.data());
    Heap& heap = table.heap(leaf[a]);
    for (std::size_t t = 0; t < leaf.size(); ++t) {
      if (t != a) heap.push(leaf[t], table.k(), row[t]);
    }
  }
}

}  // namespace

void initialise_heaps(const Points& points, const std::vector<Tree>& trees, NeighbourTable& table, std::uint64_t seed) {
  constexpr std::size_t kLargeLeaf = 256;  // beyond this, a leaf's members are split over tasks
  for (const Tree& tree : trees) {
    parallel::for_ranges(tree.leaves.size(), 16, [&](std::size_t first_leaf, std::size_t last_leaf) {
      RowBlock block;
      std::vector<float> pairs;
      std::vector<float> row;
      for (std::size_t leaf_number = first_leaf; leaf_number < last_leaf; ++leaf_number) {
        const auto [start, stop] = tree.leaves[leaf_number];
        const std::span<const std::uint32_t> leaf(tree.order.data() + start, stop - start);
        for (const std::uint32_t member : leaf.first(std::min<std::size_t>(leaf.size(), kLargeLeaf))) {
          table.prefetch(member);  // the heaps are read after the distances are computed
        }
        block.gather(points, leaf);
        if (leaf.size() <= kLargeLeaf) {
          offer_small_leaf(leaf, block, table, pairs, row);
        } else {
          parallel::for_ranges(leaf.size(), kPointsPerTask, [&](std::size_t begin, std::size_t end) {
            offer_large_leaf(leaf, block, begin, end, table);
          });
        }
      }
    });
  }
  const std::size_t n = points.rows();
  const std::size_t k = table.k();
  parallel::for_ranges(n, kPointsPerTask, [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
      Heap& heap = table.heap(i);
      const std::uint64_t attempts = 16 * std::uint64_t{k};
      for (std::uint64_t attempt = 0; attempt < attempts && heap.size() < k; ++attempt) {
        const auto j = static_cast<std::uint32_t>(index_draw(stream_hash(seed, kFillStream + i, attempt), n));
        if (j != i) heap.push(j, k, squared_distance(row_of(points, i), row_of(points, j), points.cols()));
      }
    }
  });
}

}  // namespace tessaloom_core::nndescent::detail

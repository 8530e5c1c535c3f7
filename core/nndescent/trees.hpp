// Random-projection trees: each range of points is split by the hyperplane halfway between two of
// its points drawn at random, until every leaf holds at most leaf_size points. The leaves give every
// point its first neighbour candidates.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "core/base/array.hpp"

namespace tessaloom_core::nndescent::detail {

// min(round(n^0.25) + 5, 32), the tree count when none is given.
std::size_t default_tree_count(std::size_t n);

// The random-projection tree: a permutation of the points whose leaves are contiguous ranges.
struct Tree {
  std::vector<std::uint32_t> order;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> leaves;  // [start, end) into order
  std::vector<std::uint32_t> leaf_of;                           // leaf number of each point
};

// Tree number `tree` over the centred points (row-major n x d), leaves of at most leaf_size >= 1.
Tree build_tree(ArrayView2<float> points, std::size_t leaf_size, std::uint64_t seed, std::uint64_t tree);

}  // namespace tessaloom_core::nndescent::detail

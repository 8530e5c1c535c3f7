// Relabelling, grouping and aggregation of the clustering graph between levels of the optimiser.
//
// Aggregation contracts every group of nodes into one node: row r of the new graph lists, for every
// target group, the sum of the weights of the entries from members of r into that group (in the
// order the members' rows meet them), so entries inside r become r's self loop and strengths and the
// total carry over unchanged in exact arithmetic.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "core/cluster/graph.hpp"

namespace tessaloom_core::cluster {

// Labels with their ids 0 .. count - 1 (all in use).
struct Partition {
  std::vector<std::uint32_t> labels;
  std::size_t count = 0;
};

// The ids that occur, renumbered 0 .. count - 1 in ascending order of the old id.
Partition compact(std::span<const std::uint32_t> labels);

// Members of each id by a counting sort: id c owns members[offsets[c], offsets[c + 1]), ascending.
struct Groups {
  std::vector<std::size_t> offsets;
  std::vector<std::uint32_t> members;
};
// A label at or above count is a broken invariant.
Groups group_by(std::span<const std::uint32_t> labels, std::size_t count);

// Weights from one node (or group of nodes) into the ids it touches, in the order they are met;
// cleared id by id after each use, so that one accumulator of `ids` slots serves many rows.
struct TouchedWeights {
  std::vector<double> weight;
  std::vector<unsigned char> seen;
  std::vector<std::uint32_t> touched;

  void reset(std::size_t ids) {
    weight.assign(ids, 0.0);
    seen.assign(ids, 0);
    touched.clear();
  }
  void add(std::uint32_t id, double w) {
    if (!seen[id]) {
      seen[id] = 1;
      touched.push_back(id);
    }
    weight[id] += w;
  }
  void clear() {
    for (const std::uint32_t id : touched) {
      weight[id] = 0.0;
      seen[id] = 0;
    }
    touched.clear();
  }
};

// The graph of `count` nodes whose node r contracts the nodes labelled r; targets ascending within a
// row. Rows are built on the pool, each from its own group only, so no value depends on the pool.
Graph aggregate(const Graph& graph, std::span<const std::uint32_t> labels, std::size_t count);

}  // namespace tessaloom_core::cluster

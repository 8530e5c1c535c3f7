/*
 * Runs NN-descent end to end: checks the arguments, derives the settings, centres a copy of the
 * embedding, builds the trees in parallel and seeds the heaps from them, then repeats sample,
 * merge and local join until an iteration's insertions fall to the threshold or n_iters runs out.
 * collect then turns the heaps into the graph.
 */
#include "core/nndescent/nndescent.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include "core/base/checked.hpp"
#include "core/base/format.hpp"
#include "core/base/parallel.hpp"
#include "core/nndescent/candidates.hpp"
#include "core/nndescent/heaps.hpp"
#include "core/nndescent/initial_lists.hpp"
#include "core/nndescent/join.hpp"
#include "core/nndescent/points.hpp"
#include "core/nndescent/trees.hpp"

namespace tessaloom_core::nndescent {

namespace {

using detail::NeighbourTable;
using detail::Points;
using detail::Tree;

struct Settings {
  std::size_t n_trees;
  std::size_t leaf_size;
  std::size_t max_candidates;
  std::uint64_t threshold;  // an iteration with at most this many insertions is the last
};

Settings settings(std::size_t n, std::size_t k, const NnDescentParams& params) {
  Settings s{};
  s.n_trees = params.n_trees.value_or(detail::default_tree_count(n));
  // A range of one point cannot be split, so a leaf must be allowed to hold one.
  s.leaf_size = std::max<std::size_t>(params.leaf_size.value_or(std::max<std::size_t>(k + 1, 30)), 1);
  s.max_candidates = std::max<std::size_t>(params.max_candidates, 1);
  // The product is formed in float: delta = 0.001, n = 100000, k = 15 gives 1500, so an iteration
  // with 1500 insertions or fewer is the last; a product below 1 truncates to 0.
  const float product = (params.delta * static_cast<float>(n)) * static_cast<float>(k);
  s.threshold = checked::saturating_cast<std::uint64_t>(product);
  return s;
}

// Any heap short of k fails the whole call before the graph is allocated; a full heap holds
// exactly k entries already ascending, so they copy across in order.
Result<neighbors::KnnGraph> collect(NeighbourTable& table) {
  const std::size_t n = table.size();
  const std::size_t k = table.k();
  for (std::size_t i = 0; i < n; ++i) {
    if (table.heap(i).size() < k) {
      return Error::invalid_parameter(
          "k", "fewer neighbours than requested could be found; the input has too few distinct cells",
          format::value_text(std::uint64_t{k}));
    }
  }
  neighbors::KnnGraph graph{Array2<std::uint32_t>(n, k), Array2<float>(n, k)};
  parallel::for_ranges(n, 1024, [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
      const auto entries = table.heap(i).entries();
      for (std::size_t c = 0; c < k; ++c) {
        const float squared = entries[c].distance;
        graph.indices(i, c) = entries[c].index;
        graph.distances(i, c) = std::sqrt(squared > 0.0f ? squared : 0.0f);  // NaN and round-off count as 0
      }
    }
  });
  return graph;
}

}  // namespace

Result<neighbors::KnnGraph> knn_approximate(ArrayView2<float> embedding, std::size_t k, const NnDescentParams& params) {
  // The exact engines' checks: a non-empty embedding, 1 <= k < n, 32-bit ids, finite coordinates.
  TL_TRY(neighbors::check_knn_arguments(embedding, k));
  const std::size_t n = embedding.rows();
  const std::size_t d = embedding.cols();
  const Settings plan = settings(n, k, params);
  const std::vector<float> centred = neighbors::centred(embedding);
  const Points points(centred.data(), n, d);

  NeighbourTable table(n, k);
  {
    // The trees serve only the initialisation.
    std::vector<Tree> trees(plan.n_trees);
    parallel::for_each_index(
        plan.n_trees, [&](std::size_t t) { trees[t] = detail::build_tree(points, plan.leaf_size, params.seed, t); });
    detail::initialise_heaps(points, trees, table, params.seed);
  }
  // initialise_heaps pushes into the heaps directly and leaves the radius table untouched, while
  // locked_push rejects anything at or beyond the stored radius, so the radii must be taken from
  // the filled heaps before the first join.
  for (std::size_t i = 0; i < n; ++i) table.set_radius_from_heap(i);

  detail::Workspace work;
  for (std::size_t iteration = 0; iteration < params.n_iters; ++iteration) {
    detail::sample_candidates(table, plan.max_candidates, params.seed, iteration, work.samples);
    detail::merge_candidates(n, plan.max_candidates, params.seed, iteration, work);
    // A join with no new candidates anywhere returns 0 and ends the loop as well.
    if (detail::local_join(points, work.merged, table) <= plan.threshold) break;
  }
  return collect(table);
}

}  // namespace tessaloom_core::nndescent

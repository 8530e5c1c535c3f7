// The Leiden and Louvain optimiser of modularity on the clustering graph.
//
// A level moves nodes one at a time, from a first-in first-out queue seeded in random order, to the
// neighbouring community of largest gain
//     gain(c) = w_c - k_i * gamma * tot_c / total
// (w_c the weight from node i into c, k_i its strength, tot_c the strength of c without i), or to an
// empty community when every gain is negative; a moved node re-queues its neighbours outside its new
// community. Leiden then refines every community into well-connected sub-communities by randomised
// greedy merging of singletons; the (refined) communities are contracted into the next level's nodes,
// each starting in the community that holds it. A run ends at the first level that moves nothing, or
// that leaves every community a singleton. Since after refinement a level's nodes are sub-communities,
// such a level has never tried its communities as wholes; a separation run goes on from there, with
// the communities contracted, one node each, until a level moves nothing with every community a
// single node, so that no two communities whose merge would gain are left apart. Everything is
// sequential and driven by one seeded stream, except the contraction, whose rows depend only on their
// own group; so the labels are a function of the graph, the labels it starts from, the resolution and
// the stream, never of the pool.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "core/base/random.hpp"
#include "core/cluster/aggregate.hpp"
#include "core/cluster/graph.hpp"

namespace tessaloom_core::cluster {

enum class Method {
  Leiden,   // local moving, refinement, aggregation of the refined communities
  Louvain,  // local moving and aggregation of the communities themselves
};

// Local moving is stopped after this many queue pops per level node, and a run after this many
// levels. Moves strictly increase modularity in exact arithmetic, so a level settles within a few
// sweeps and a run within a few dozen levels; the caps exist only so that round-off in the gains can
// never keep a call cycling forever.
inline constexpr std::size_t kMaxPopsPerNode = 1000;
inline constexpr std::size_t kMaxLevels = 1000;

// One optimisation run from `labels` (one id per node, each below k, k <= node count): the final
// labels of the input nodes, numbered without gaps, and their count. Neither input is changed.
Partition optimise(const Graph& graph, std::span<const std::uint32_t> labels, std::size_t k, Method method,
                   random::SeededRng& rng, double resolution);

// The separation run after optimise: from optimise's result (ids 0 .. k - 1 all in use), the
// communities contracted and moved as wholes, level after level, until no two of them gain by merging.
// Where none does, the labels come back unchanged and the stream has drawn nothing.
Partition separate(const Graph& graph, std::span<const std::uint32_t> labels, std::size_t k, Method method,
                   random::SeededRng& rng, double resolution);

// Index below `bound` (1 <= bound < 2^32) by the widening multiplication with a shifted zone, and
// the shuffle built on it (i from the length down to 2 swaps entries i - 1 and a draw below i).
std::uint32_t draw_below(random::SeededRng& rng, std::uint32_t bound);
void shuffle(random::SeededRng& rng, std::span<std::uint32_t> list);

}  // namespace tessaloom_core::cluster

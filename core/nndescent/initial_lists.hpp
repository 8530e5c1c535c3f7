// NN-descent's first neighbour lists, from the leaves of the random-projection trees.
#pragma once

#include <cstdint>
#include <vector>

#include "core/nndescent/heaps.hpp"
#include "core/nndescent/points.hpp"
#include "core/nndescent/trees.hpp"

namespace tessaloom_core::nndescent::detail {

// Every heap starts from the other points of its leaves, tree by tree; a heap still short of k is
// topped up with random points. Within one tree every point lies in exactly one leaf, so the leaves
// fill their members' heaps independently.
void initialise_heaps(const Points& points, const std::vector<Tree>& trees, NeighbourTable& table, std::uint64_t seed);

}  // namespace tessaloom_core::nndescent::detail

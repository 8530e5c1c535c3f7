// The local join of NN-descent: the candidates of each point compared with one another, each pair
// offered to both points' heaps.
#pragma once

#include <cstdint>

#include "core/nndescent/candidates.hpp"
#include "core/nndescent/heaps.hpp"
#include "core/nndescent/points.hpp"

namespace tessaloom_core::nndescent::detail {

// Compares, for every point, each new candidate with the later new candidates and with the old
// ones, and offers each pair to both heaps. Returns the number of insertions.
std::uint64_t local_join(const Points& points, const Candidates& candidates, NeighbourTable& table);

}  // namespace tessaloom_core::nndescent::detail

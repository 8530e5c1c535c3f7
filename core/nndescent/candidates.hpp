// The candidates of one NN-descent iteration: a sample of each point's new and old neighbours, the
// reverse lists (the points whose sample names it), and both merged and cut to max_candidates.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "core/nndescent/heaps.hpp"

namespace tessaloom_core::nndescent::detail {

// Per-point lists of ids stored back to back: list i is ids[offsets[i], offsets[i] + lengths[i]).
// Kept from one iteration to the next, so that its buffers are allocated (and paged in) once.
struct ListTable {
  std::vector<std::size_t> offsets;
  std::vector<std::uint32_t> lengths;
  std::vector<std::uint32_t> ids;

  std::span<const std::uint32_t> list(std::size_t i) const { return {ids.data() + offsets[i], lengths[i]}; }
  std::uint32_t* room(std::size_t i) { return ids.data() + offsets[i]; }

  // Empties every list and makes room for `capacity(i)` ids in list i.
  template <class Capacity>
  void reset(std::size_t n, Capacity capacity) {
    offsets.resize(n + 1);
    std::size_t total = 0;
    for (std::size_t i = 0; i < n; ++i) {
      offsets[i] = total;
      total += capacity(i);
    }
    offsets[n] = total;
    lengths.assign(n, 0);
    ids.resize(total);
  }
};

// The lists of one iteration: new and old candidate samples, their reverse lists, the merged lists.
struct Candidates {
  ListTable fresh;  // new candidates: not yet compared with the point's other candidates
  ListTable old;
};
struct Workspace {
  Candidates samples;
  ListTable reverse_fresh;
  ListTable reverse_old;
  Candidates merged;
};

// Up to mc new and mc old neighbours of each point, by reservoir sampling over its heap in heap
// order; the new entries that enter the sample are marked old.
void sample_candidates(NeighbourTable& table, std::size_t mc, std::uint64_t seed, std::size_t iteration,
                       Candidates& samples);

// The merged new and old lists of every point, at most mc ids each.
void merge_candidates(std::size_t n, std::size_t mc, std::uint64_t seed, std::size_t iteration, Workspace& work);

}  // namespace tessaloom_core::nndescent::detail

/*
 * Runs the local join over points in parallel: each point's merged new and old candidates are
 * gathered once, and every new-new and new-old pair is offered to both heaps by locked_push, whose
 * successes are counted.
 */
#include "core/nndescent/join.hpp"

#include <atomic>
#include <vector>

#include "core/base/parallel.hpp"

namespace tessaloom_core::nndescent::detail {

std::uint64_t local_join(const Points& points, const Candidates& candidates, NeighbourTable& table) {
  const std::size_t n = points.rows();
  std::atomic<std::uint64_t> insertions{0};
  parallel::for_ranges(n, kPointsPerTask, [&](std::size_t begin, std::size_t end) {
    std::vector<std::uint32_t> ids;
    RowBlock block;
    std::vector<float> distances;
    std::uint64_t inserted = 0;
    for (std::size_t i = begin; i < end; ++i) {
      const auto fresh = candidates.fresh.list(i);
      const auto old = candidates.old.list(i);
      // Old-old pairs are never compared, so such points have nothing to do.
      if (fresh.empty()) continue;
      ids.assign(fresh.begin(), fresh.end());
      ids.insert(ids.end(), old.begin(), old.end());
      for (const std::uint32_t id : ids) table.prefetch(id);  // every push below targets one of them
      block.gather(points, ids);
      distances.resize(block.stride());
      for (std::size_t a = 0; a < fresh.size(); ++a) {
        const std::uint32_t u = ids[a];
        // Row a gives distances to slots a + 1 onwards, so each new-new pair is computed once.
        block.distances(a, a + 1, distances.data());
        for (std::size_t slot = a + 1; slot < ids.size(); ++slot) {
          const std::uint32_t w = ids[slot];
          if (w == u) continue;  // an old candidate can also be a new one
          inserted += table.locked_push(u, w, distances[slot]);
          inserted += table.locked_push(w, u, distances[slot]);
        }
      }
    }
    // One atomic add per task.
    insertions.fetch_add(inserted, std::memory_order_relaxed);
  });
  return insertions.load();
}

}  // namespace tessaloom_core::nndescent::detail

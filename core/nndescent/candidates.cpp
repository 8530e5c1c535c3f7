/*
 * Builds the candidate lists of one NN-descent iteration in two steps: sample_candidates draws up
 * to mc new and mc old neighbours of each point from its heap, then merge_candidates unites each
 * sample with its reverse list and cuts the union back to mc ids. Draws hash (seed, iteration
 * stream + point, counter), and reverse lists are sorted before cutting, so scheduling does not
 * change the result.
 */
#include "core/nndescent/candidates.hpp"

#include <algorithm>
#include <atomic>
#include <mutex>

#include "core/base/parallel.hpp"
#include "core/nndescent/draws.hpp"
#include "core/nndescent/points.hpp"

namespace tessaloom_core::nndescent::detail {

namespace {

// The reverse lists: list j names every point whose sample names j. Filled in parallel, so the
// order within a list is arbitrary; the merge sorts it with the sample anyway.
void reverse(const ListTable& samples, std::size_t n, ListTable& out) {
  auto for_each_pair = [&](auto&& body) {
    parallel::for_ranges(n, 4096, [&](std::size_t begin, std::size_t end) {
      for (std::size_t i = begin; i < end; ++i) {
        for (const std::uint32_t j : samples.list(i)) body(static_cast<std::uint32_t>(i), j);
      }
    });
  };
  // The lengths count first and then serve as fill cursors.
  out.lengths.assign(n, 0);
  for_each_pair(
      [&](std::uint32_t, std::uint32_t j) { std::atomic_ref(out.lengths[j]).fetch_add(1, std::memory_order_relaxed); });
  // A copy is needed because reset zeroes lengths, which then serve as write cursors; once the
  // second pass ends, each length equals its count again.
  const std::vector<std::uint32_t> counts = out.lengths;
  out.reset(n, [&](std::size_t j) { return counts[j]; });
  for_each_pair([&](std::uint32_t i, std::uint32_t j) {
    out.room(j)[std::atomic_ref(out.lengths[j]).fetch_add(1, std::memory_order_relaxed)] = i;
  });
}

// Sample and reverse list of one point, sorted without repeats, then cut to mc ids by a partial
// shuffle when longer; `counter` runs on from one list to the next.
void merge_list(std::span<const std::uint32_t> sample, std::span<const std::uint32_t> reversed, std::size_t mc,
                std::uint64_t seed, std::uint64_t stream, std::uint64_t& counter, std::vector<std::uint32_t>& scratch,
                ListTable& out, std::size_t i) {
  // Example with mc = 2: sample {5, 3} and reverse list {3, 9, 7} become {3, 5, 7, 9}, so m = 4,
  // and two steps of a partial Fisher-Yates shuffle pick the two ids kept.
  scratch.assign(sample.begin(), sample.end());
  scratch.insert(scratch.end(), reversed.begin(), reversed.end());
  std::sort(scratch.begin(), scratch.end());
  scratch.erase(std::unique(scratch.begin(), scratch.end()), scratch.end());
  const std::size_t m = scratch.size();
  if (m > mc) {
    for (std::size_t r = 0; r < mc; ++r) {
      // u lies in [r, m), so each kept slot is drawn uniformly from the ids not yet kept.
      const std::size_t u = r + index_draw(stream_hash(seed, stream, counter++), m - r);
      std::swap(scratch[r], scratch[u]);
    }
    scratch.resize(mc);
  }
  // List i was given room for min(mc, sample length + reverse length) ids, which the deduplicated,
  // cut list never exceeds.
  std::copy(scratch.begin(), scratch.end(), out.room(i));
  out.lengths[i] = static_cast<std::uint32_t>(scratch.size());
}

}  // namespace

void sample_candidates(NeighbourTable& table, std::size_t mc, std::uint64_t seed, std::size_t iteration,
                       Candidates& samples) {
  const std::size_t n = table.size();
  const std::size_t capacity = std::min(mc, table.k());  // a heap holds at most k entries
  samples.fresh.reset(n, [&](std::size_t) { return capacity; });
  samples.old.reset(n, [&](std::size_t) { return capacity; });
  // Point numbers stay below 2^32, so the sampling streams of different iterations never meet.
  const std::uint64_t stream_base = kSampleStream + iteration * kIterationStride;
  parallel::for_ranges(n, kPointsPerTask, [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
      std::uint32_t* fresh = samples.fresh.room(i);
      std::uint32_t* old = samples.old.room(i);
      std::uint32_t fresh_length = 0;
      std::uint32_t old_length = 0;
      std::uint64_t seen_fresh = 0;
      std::uint64_t seen_old = 0;
      // One counter serves both reservoirs, advancing in heap order.
      std::uint64_t counter = 0;
      auto draw = [&](std::uint64_t seen) { return index_draw(stream_hash(seed, stream_base + i, counter++), seen); };
      std::lock_guard guard(table.lock(i));
      for (Entry& entry : table.heap(i).entries()) {
        if (entry.is_new) {
          ++seen_fresh;
          if (fresh_length < mc) {
            fresh[fresh_length++] = entry.index;
            entry.is_new = false;
          } else if (const std::uint64_t slot = draw(seen_fresh); slot < mc) {
            fresh[slot] = entry.index;
            entry.is_new = false;
          }
        } else {
          // Old entries are sampled alike but keep their flag.
          ++seen_old;
          if (old_length < mc) {
            old[old_length++] = entry.index;
          } else if (const std::uint64_t slot = draw(seen_old); slot < mc) {
            old[slot] = entry.index;
          }
        }
      }
      samples.fresh.lengths[i] = fresh_length;
      samples.old.lengths[i] = old_length;
    }
  });
}

// The merged room is sized from the reverse lengths, so both reverse lists come first.
void merge_candidates(std::size_t n, std::size_t mc, std::uint64_t seed, std::size_t iteration, Workspace& work) {
  const Candidates& samples = work.samples;
  reverse(samples.fresh, n, work.reverse_fresh);
  reverse(samples.old, n, work.reverse_old);
  work.merged.fresh.reset(n, [&](std::size_t i) {
    return std::min<std::size_t>(mc, samples.fresh.lengths[i] + work.reverse_fresh.lengths[i]);
  });
  work.merged.old.reset(n, [&](std::size_t i) {
    return std::min<std::size_t>(mc, samples.old.lengths[i] + work.reverse_old.lengths[i]);
  });
  const std::uint64_t stream_base = kMergeStream + iteration * kIterationStride;
  parallel::for_ranges(n, kPointsPerTask, [&](std::size_t begin, std::size_t end) {
    std::vector<std::uint32_t> scratch;
    for (std::size_t i = begin; i < end; ++i) {
      // The old list's draws continue this counter, so the fresh and old lists of a point never
      // reuse a hash.
      std::uint64_t counter = 0;
      merge_list(samples.fresh.list(i), work.reverse_fresh.list(i), mc, seed, stream_base + i, counter, scratch,
                 work.merged.fresh, i);
      merge_list(samples.old.list(i), work.reverse_old.list(i), mc, seed, stream_base + i, counter, scratch,
                 work.merged.old, i);
    }
  });
}

}  // namespace tessaloom_core::nndescent::detail

/*
 * Renumbers cluster labels densely, groups node ids by label with a counting sort, and contracts
 * the graph into one node per group. `aggregate` splits the groups into consecutive blocks and
 * builds each block's rows on the pool into its own RowBlock, using one reusable TouchedWeights
 * accumulator per task. It then joins the blocks serially to set offsets and strengths, and copies
 * the targets and weights in parallel into disjoint slices. The blocks depend only on the group
 * count and the thread count, and each row is summed from its own group, so the result does not
 * vary with scheduling.
 */
#include "core/cluster/aggregate.hpp"

#include <algorithm>
#include <limits>
#include <stdexcept>

#include "core/base/parallel.hpp"

namespace tessaloom_core::cluster {

namespace {

// Groups per aggregation task at least; the blocks are fixed by the group count and the pool's size
// only, and every row depends on its group alone.
constexpr std::size_t kMinGroupsPerTask = 64;
// The block length is max(64, count / (4 * threads) + 1); for example, 10000 groups on 8 threads
// give 313 groups per block, which makes 32 blocks.
constexpr std::size_t kTasksPerThread = 4;

// The rows of one block of groups, back to back.
struct RowBlock {
  // The number of entries in each row of the block, in row order; this later sets the aggregated
  // offsets.
  std::vector<std::size_t> lengths;
  // The targets of all the block's rows are concatenated, and `weights` runs parallel to them.
  std::vector<std::uint32_t> targets;
  std::vector<double> weights;
  // The sum of each row's weights, one per row.
  std::vector<double> strengths;
};

}  // namespace

// Example: labels {5, 2, 5, 9} mark slots 2, 5 and 9, which become 0, 1 and 2, so the result is
// labels {1, 0, 1, 2} with count 3; empty input gives count 0.
Partition compact(std::span<const std::uint32_t> labels) {
  Partition out;
  if (labels.empty()) return out;
  const std::uint32_t largest = *std::max_element(labels.begin(), labels.end());
  constexpr std::uint32_t kUnused = std::numeric_limits<std::uint32_t>::max();
  // The size is computed as `size_t` so that a largest label of 2^32 - 1 does not wrap to zero
  // slots.
  std::vector<std::uint32_t> renumbered(std::size_t{largest} + 1, kUnused);
  // The first pass only marks the ids that occur; the loop below hands them new ids in ascending
  // old order.
  for (const std::uint32_t c : labels) renumbered[c] = 0;
  std::uint32_t next = 0;
  for (std::uint32_t& id : renumbered) {
    if (id != kUnused) id = next++;
  }
  out.labels.resize(labels.size());
  for (std::size_t i = 0; i < labels.size(); ++i) out.labels[i] = renumbered[labels[i]];
  out.count = next;
  return out;
}

// Example: labels {1, 0, 1} with count 2 give offsets {0, 1, 3} and members {1, 0, 2}.
Groups group_by(std::span<const std::uint32_t> labels, std::size_t count) {
  Groups groups;
  groups.offsets.assign(count + 1, 0);
  for (const std::uint32_t c : labels) {
    // The exception is thrown during counting, before any member is placed.
    if (c >= count) throw std::out_of_range("group_by: a label at or above the group count");
    ++groups.offsets[std::size_t{c} + 1];
  }
  for (std::size_t c = 0; c < count; ++c) groups.offsets[c + 1] += groups.offsets[c];
  groups.members.resize(labels.size());
  std::vector<std::size_t> cursor(groups.offsets.begin(), groups.offsets.end() - 1);
  // Nodes are placed in increasing i, so the members of each group stay ascending.
  for (std::size_t i = 0; i < labels.size(); ++i) groups.members[cursor[labels[i]]++] = static_cast<std::uint32_t>(i);
  return groups;
}

Graph aggregate(const Graph& graph, std::span<const std::uint32_t> labels, std::size_t count) {
  const Groups groups = group_by(labels, count);
  const std::size_t block_length =
      std::max(kMinGroupsPerTask, count / (kTasksPerThread * parallel::thread_count()) + 1);
  const std::vector<parallel::Range> blocks = parallel::chunks(count, block_length);
  std::vector<RowBlock> built(blocks.size());

  parallel::for_each_index(blocks.size(), [&](std::size_t b) {
    const parallel::Range range = blocks[b];
    RowBlock& out = built[b];
    out.lengths.reserve(range.size());
    out.strengths.reserve(range.size());
    // The accumulator is reused across the block's rows.
    TouchedWeights accumulated;
    // There is one slot per group, because every target is looked up through `labels` and is below
    // `count`.
    accumulated.reset(count);
    for (std::size_t r = range.begin; r < range.end; ++r) {
      for (std::size_t m = groups.offsets[r]; m < groups.offsets[r + 1]; ++m) {
        const std::uint32_t u = groups.members[m];
        for (std::size_t e = graph.offsets[u]; e < graph.offsets[u + 1]; ++e) {
          // A neighbour counts toward its group, so edges inside group r add to r's own slot and
          // become its self loop.
          accumulated.add(labels[graph.targets[e]], graph.weights[e]);
        }
      }
      // Weights are summed in the order the members' rows meet them; only the target order is
      // sorted afterwards.
      std::sort(accumulated.touched.begin(), accumulated.touched.end());
      double strength = 0.0;
      for (const std::uint32_t target : accumulated.touched) {
        out.targets.push_back(target);
        out.weights.push_back(accumulated.weight[target]);
        strength += accumulated.weight[target];
      }
      out.lengths.push_back(accumulated.touched.size());
      out.strengths.push_back(strength);
      // Only the touched slots are reset, which costs the row's size rather than `count`.
      accumulated.clear();
    }
  });

  Graph aggregated;
  aggregated.total = graph.total;
  aggregated.offsets.assign(count + 1, 0);
  aggregated.strengths.resize(count);
  std::vector<std::size_t> block_start(blocks.size() + 1, 0);
  // The row index r runs through all the blocks in order, because the blocks are consecutive
  // ranges of groups.
  std::size_t r = 0;
  for (std::size_t b = 0; b < blocks.size(); ++b) {
    for (std::size_t i = 0; i < built[b].lengths.size(); ++i, ++r) {
      aggregated.offsets[r + 1] = aggregated.offsets[r] + built[b].lengths[i];
      aggregated.strengths[r] = built[b].strengths[i];
    }
    // This is the start of each block's slice in the final targets and weights.
    block_start[b + 1] = block_start[b] + built[b].targets.size();
  }
  aggregated.targets.resize(aggregated.offsets[count]);
  aggregated.weights.resize(aggregated.offsets[count]);
  // Each block copies into its own disjoint slice, so the copies need no locking.
  parallel::for_each_index(blocks.size(), [&](std::size_t b) {
    std::copy(built[b].targets.begin(), built[b].targets.end(), aggregated.targets.begin() + block_start[b]);
    std::copy(built[b].weights.begin(), built[b].weights.end(), aggregated.weights.begin() + block_start[b]);
  });
  return aggregated;
}

}  // namespace tessaloom_core::cluster

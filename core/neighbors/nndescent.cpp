#include "core/neighbors/nndescent.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <mutex>
#include <span>
#include <string>

#include "core/base/checked.hpp"
#include "core/base/format.hpp"
#include "core/base/parallel.hpp"
#include "core/base/random.hpp"

namespace tessaloom_core::nndescent {

namespace detail {

std::uint64_t stream_hash(std::uint64_t seed, std::uint64_t stream, std::uint64_t counter) {
  return random::mix64(seed + (stream + 1) * 0x9E3779B97F4A7C15ull + (counter + 1) * 0xD1B54A32D192ED03ull);
}

double unit_draw(std::uint64_t hash) { return random::unit_double(hash); }

std::uint64_t index_draw(std::uint64_t hash, std::uint64_t m) {
  // unit_draw * m can round up to m itself once m passes 2^53; the modulo folds that back.
  const auto scaled = checked::saturating_cast<std::uint64_t>(unit_draw(hash) * static_cast<double>(m));
  return scaled % std::max<std::uint64_t>(m, 1);
}

std::size_t default_tree_count(std::size_t n) {
  // n^0.25 in double precision, rounded half away from zero.
  const double root = std::round(std::pow(static_cast<double>(n), 0.25));
  return std::min<std::size_t>(static_cast<std::size_t>(root) + 5, 32);
}

bool Heap::push(std::uint32_t index, std::size_t k, float distance) {
  // Equal distances lose whatever their id: the first to arrive keeps the place.
  if (distance >= limit(k)) return false;
  for (std::uint32_t e = 0; e < length_; ++e) {
    if (room_[e].index == index) return false;
  }
  std::uint32_t position = 0;
  while (position < length_ && (room_[position].distance < distance ||
                                (room_[position].distance == distance && room_[position].index < index))) {
    ++position;
  }
  // Shift the tail one place (into the spare room when the list is full), then truncate to k.
  std::copy_backward(room_ + position, room_ + length_, room_ + length_ + 1);
  room_[position] = Entry{distance, index, true};
  if (length_ < k) ++length_;
  return true;
}

}  // namespace detail

namespace {

using detail::Entry;
using detail::Heap;
using detail::index_draw;
using detail::stream_hash;
using detail::Tree;

// Points per task of the per-point phases: short enough to balance the uneven local joins.
constexpr std::size_t kPointsPerTask = 64;

// The centred points, row-major n x d.
using Points = ArrayView2<float>;

const float* row_of(const Points& points, std::size_t i) { return points.data() + i * points.cols(); }

// Asks for a row's cache lines ahead of use: rows are visited in an order scattered over memory,
// so the hardware cannot guess them.
void prefetch_row(const Points& points, std::size_t i) {
  constexpr std::size_t kLineFloats = 64 / sizeof(float);
  const float* row = row_of(points, i);
  for (std::size_t j = 0; j < points.cols(); j += kLineFloats) __builtin_prefetch(row + j);
}

// Sum over the dimensions, in dimension order and single precision, of (a - b)^2.
float squared_distance(const float* a, const float* b, std::size_t d) {
  float sum = 0.0f;
  for (std::size_t j = 0; j < d; ++j) {
    const float difference = a[j] - b[j];
    sum += difference * difference;
  }
  return sum;
}

// out[t] = (sum over the dimensions, in order, of row(ids[t]) * normal) - offset, single precision.
// Eight rows at a time with independent sums, each still taken in dimension order.
void margins(const Points& points, std::span<const float> normal, float offset, std::span<const std::uint32_t> ids,
             float* out) {
  constexpr std::size_t kLanes = 8;
  const std::size_t d = points.cols();
  std::size_t t = 0;
  for (; t + kLanes <= ids.size(); t += kLanes) {
    const float* rows[kLanes];
    float sums[kLanes] = {};
    for (std::size_t lane = 0; lane < kLanes; ++lane) rows[lane] = row_of(points, ids[t + lane]);
    for (std::size_t ahead = t + 4 * kLanes; ahead < std::min(t + 5 * kLanes, ids.size()); ++ahead) {
      prefetch_row(points, ids[ahead]);
    }
    for (std::size_t j = 0; j < d; ++j) {
      const float v = normal[j];
      for (std::size_t lane = 0; lane < kLanes; ++lane) sums[lane] += rows[lane][j] * v;
    }
    for (std::size_t lane = 0; lane < kLanes; ++lane) out[t + lane] = sums[lane] - offset;
  }
  for (; t < ids.size(); ++t) {
    const float* row = row_of(points, ids[t]);
    float sum = 0.0f;
    for (std::size_t j = 0; j < d; ++j) sum += row[j] * normal[j];
    out[t] = sum - offset;
  }
}

// ---- parameters -------------------------------------------------------------------------------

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
  const float product = (params.delta * static_cast<float>(n)) * static_cast<float>(k);
  s.threshold = checked::saturating_cast<std::uint64_t>(product);
  return s;
}

// ---- the neighbour lists --------------------------------------------------------------------

struct alignas(64) LockedHeap {
  std::mutex lock;
  Heap heap;
};

// One mutex-guarded heap per point, all heaps' entries in one block, and the radius table (the k-th
// distance of each heap, +inf while it is short), read without the lock to skip candidates that
// cannot enter.
class NeighbourTable {
 public:
  NeighbourTable(std::size_t n, std::size_t k)
      : room_(checked::alloc_size(n, k + 1)), heaps_(n), radius_(n), k_(k) {
    for (std::size_t i = 0; i < n; ++i) heaps_[i].heap = Heap(room_.data() + i * (k + 1));
  }

  std::size_t size() const { return heaps_.size(); }
  std::size_t k() const { return k_; }
  Heap& heap(std::size_t i) { return heaps_[i].heap; }
  std::mutex& lock(std::size_t i) { return heaps_[i].lock; }

  void set_radius_from_heap(std::size_t i) {
    radius_[i].store(heaps_[i].heap.limit(k_), std::memory_order_relaxed);
  }

  // Asks for the radius and the heap record of a point about to be offered candidates.
  void prefetch(std::size_t i) const {
    __builtin_prefetch(&radius_[i]);
    __builtin_prefetch(&heaps_[i]);
    const Entry* first = room_.data() + i * (k_ + 1);
    for (std::size_t e = 0; e <= k_; e += 64 / sizeof(Entry)) __builtin_prefetch(first + e);
  }

  // Offers `candidate` to the heap of `target`; true when it was inserted.
  bool locked_push(std::uint32_t target, std::uint32_t candidate, float distance) {
    // A radius only shrinks, so a stale value never skips a candidate the heap would take.
    if (distance >= radius_[target].load(std::memory_order_relaxed)) return false;
    std::lock_guard guard(heaps_[target].lock);
    if (!heaps_[target].heap.push(candidate, k_, distance)) return false;
    set_radius_from_heap(target);
    return true;
  }

 private:
  std::vector<Entry> room_;  // k + 1 entries per point
  std::vector<LockedHeap> heaps_;
  std::vector<std::atomic<float>> radius_;
  std::size_t k_;
};

// ---- random-projection trees ----------------------------------------------------------------

// Draws the two points of a split: p, then q until it differs from p (at most nine draws for q; the
// last is kept even when it equals p).
std::pair<std::uint32_t, std::uint32_t> split_points(std::span<const std::uint32_t> range, std::uint64_t seed,
                                                     std::uint64_t stream, std::uint64_t& counter) {
  auto draw = [&] { return range[index_draw(stream_hash(seed, stream, counter++), range.size())]; };
  const std::uint32_t p = draw();
  std::uint32_t q = draw();
  for (int retry = 0; retry < 8 && q == p; ++retry) q = draw();
  return {p, q};
}

}  // namespace

namespace detail {

Tree build_tree(ArrayView2<float> points, std::size_t leaf_size, std::uint64_t seed, std::uint64_t tree) {
  const std::size_t n = points.rows();
  const std::size_t d = points.cols();
  const std::uint64_t stream = kTreeStream + tree;
  std::uint64_t counter = 0;  // runs on across all ranges, in the order they are split

  Tree out;
  out.order.resize(n);
  for (std::size_t i = 0; i < n; ++i) out.order[i] = static_cast<std::uint32_t>(i);
  std::vector<std::pair<std::size_t, std::size_t>> stack{{0, n}};
  std::vector<float> normal(d);
  std::vector<float> margin;
  while (!stack.empty()) {
    const auto [start, end] = stack.back();
    stack.pop_back();
    const std::size_t size = end - start;
    if (size <= leaf_size) {
      out.leaves.emplace_back(static_cast<std::uint32_t>(start), static_cast<std::uint32_t>(end));
      continue;
    }
    const std::span<std::uint32_t> range(out.order.data() + start, size);
    const auto [p, q] = split_points(range, seed, stream, counter);
    // The hyperplane halfway between x_p and x_q, normal to x_p - x_q.
    const float* xp = row_of(points, p);
    const float* xq = row_of(points, q);
    float offset = 0.0f;
    for (std::size_t j = 0; j < d; ++j) {
      normal[j] = xp[j] - xq[j];
      offset += (normal[j] * (xp[j] + xq[j])) * 0.5f;
    }
    // Margins of the range as it stands: the partition below only moves points it has passed.
    margin.resize(size);
    margins(points, normal, offset, range, margin.data());
    std::size_t front = 0;
    for (std::size_t j = 0; j < size; ++j) {
      const float m = margin[j];
      bool to_front = m > 0.0f;  // a NaN margin stays at the back
      if (m == 0.0f) to_front = (stream_hash(seed, stream, counter++) & 1) == 0;
      if (to_front) std::swap(range[j], range[front++]);
    }
    // A split that sends every point to one side falls back to halving the range.
    const std::size_t mid = (front > 0 && front < size) ? start + front : start + size / 2;
    stack.emplace_back(start, mid);
    stack.emplace_back(mid, end);  // handled next
  }
  out.leaf_of.resize(n);
  for (std::size_t leaf = 0; leaf < out.leaves.size(); ++leaf) {
    for (std::uint32_t position = out.leaves[leaf].first; position < out.leaves[leaf].second; ++position) {
      out.leaf_of[out.order[position]] = static_cast<std::uint32_t>(leaf);
    }
  }
  return out;
}

}  // namespace detail

namespace {

// The rows of a few points stored dimension-major (slots padded to a multiple of the lane count),
// so that the distances from one of them to many others run as vector lanes over the slots; each
// lane sums its own distance in dimension order, so the bits equal the one-pair-at-a-time sum.
class RowBlock {
 public:
  static constexpr std::size_t kLanes = 8;

  void gather(const Points& points, std::span<const std::uint32_t> ids) {
    width_ = ids.size();
    stride_ = (width_ + kLanes - 1) / kLanes * kLanes;
    d_ = points.cols();
    values_.resize(stride_ * d_);
    zeros_.resize(d_, 0.0f);
    for (std::size_t slot = 0; slot < std::min<std::size_t>(width_, 8); ++slot) prefetch_row(points, ids[slot]);
    for (std::size_t slot = 0; slot < stride_; ++slot) {
      if (slot + 8 < width_) prefetch_row(points, ids[slot + 8]);
      // Padding slots hold zeros; their distances are never read.
      const float* row = slot < width_ ? row_of(points, ids[slot]) : zeros_.data();
      for (std::size_t j = 0; j < d_; ++j) values_[j * stride_ + slot] = row[j];
    }
  }

  // Room a distance buffer needs.
  std::size_t stride() const { return stride_; }

  // out[s] = the squared distance between slots `from` and s, for s in [first, width); slots
  // before `first` in its lane group are overwritten too.
  void distances(std::size_t from, std::size_t first, float* out) const {
    // Two registers of four lanes (the baseline x86-64 vector width).
    using Quad = float __attribute__((vector_size(4 * sizeof(float))));
    for (std::size_t group = first / kLanes * kLanes; group < width_; group += kLanes) {
      Quad low = {};
      Quad high = {};
      const float* column = values_.data() + group;
      const float* own = values_.data() + from;
      for (std::size_t j = 0; j < d_; ++j, column += stride_, own += stride_) {
        Quad low_values;
        Quad high_values;
        std::memcpy(&low_values, column, sizeof low_values);
        std::memcpy(&high_values, column + 4, sizeof high_values);
        const float x = *own;
        const Quad low_difference = low_values - x;
        const Quad high_difference = high_values - x;
        low += low_difference * low_difference;
        high += high_difference * high_difference;
      }
      std::memcpy(out + group, &low, sizeof low);
      std::memcpy(out + group + 4, &high, sizeof high);
    }
  }

 private:
  std::vector<float> values_;
  std::vector<float> zeros_;
  std::size_t width_ = 0;
  std::size_t stride_ = 0;
  std::size_t d_ = 0;
};

// Offers every member of a leaf each other member, in leaf order. The squared distance is symmetric
// to the bit, so each pair is computed once.
void offer_small_leaf(std::span<const std::uint32_t> leaf, const RowBlock& block, NeighbourTable& table,
                      std::vector<float>& pairs, std::vector<float>& row) {
  const std::size_t s = leaf.size();
  pairs.resize(s * s);
  row.resize(block.stride());
  for (std::size_t a = 0; a + 1 < s; ++a) {
    block.distances(a, a + 1, row.data());
    for (std::size_t t = a + 1; t < s; ++t) pairs[a * s + t] = pairs[t * s + a] = row[t];
  }
  const std::size_t k = table.k();
  for (std::size_t a = 0; a < s; ++a) {
    Heap& heap = table.heap(leaf[a]);
    // The push's own first test, kept here so that refused candidates cost one comparison.
    float limit = heap.limit(k);
    for (std::size_t t = 0; t < s; ++t) {
      const float distance = pairs[a * s + t];
      if (t == a || distance >= limit) continue;
      if (heap.push(leaf[t], k, distance)) limit = heap.limit(k);
    }
  }
}

// The same for the members at positions [begin, end) of a large leaf, one member at a time.
void offer_large_leaf(std::span<const std::uint32_t> leaf, const RowBlock& block, std::size_t begin,
                      std::size_t end, NeighbourTable& table) {
  std::vector<float> row(block.stride());
  for (std::size_t a = begin; a < end; ++a) {
    block.distances(a, 0, row.data());
    Heap& heap = table.heap(leaf[a]);
    for (std::size_t t = 0; t < leaf.size(); ++t) {
      if (t != a) heap.push(leaf[t], table.k(), row[t]);
    }
  }
}

// Every heap starts from the other points of its leaves, tree by tree; a heap still short of k is
// topped up with random points. Within one tree every point lies in exactly one leaf, so the leaves
// fill their members' heaps independently.
void initialise_heaps(const Points& points, const std::vector<Tree>& trees, NeighbourTable& table,
                      std::uint64_t seed) {
  constexpr std::size_t kLargeLeaf = 256;  // beyond this, a leaf's members are split over tasks
  for (const Tree& tree : trees) {
    parallel::for_ranges(tree.leaves.size(), 16, [&](std::size_t first_leaf, std::size_t last_leaf) {
      RowBlock block;
      std::vector<float> pairs;
      std::vector<float> row;
      for (std::size_t leaf_number = first_leaf; leaf_number < last_leaf; ++leaf_number) {
        const auto [start, stop] = tree.leaves[leaf_number];
        const std::span<const std::uint32_t> leaf(tree.order.data() + start, stop - start);
        for (const std::uint32_t member : leaf.first(std::min<std::size_t>(leaf.size(), kLargeLeaf))) {
          table.prefetch(member);  // the heaps are read after the distances are computed
        }
        block.gather(points, leaf);
        if (leaf.size() <= kLargeLeaf) {
          offer_small_leaf(leaf, block, table, pairs, row);
        } else {
          parallel::for_ranges(leaf.size(), kPointsPerTask, [&](std::size_t begin, std::size_t end) {
            offer_large_leaf(leaf, block, begin, end, table);
          });
        }
      }
    });
  }
  const std::size_t n = points.rows();
  const std::size_t k = table.k();
  parallel::for_ranges(n, kPointsPerTask, [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
      Heap& heap = table.heap(i);
      const std::uint64_t attempts = 16 * std::uint64_t{k};
      for (std::uint64_t attempt = 0; attempt < attempts && heap.size() < k; ++attempt) {
        const auto j = static_cast<std::uint32_t>(index_draw(stream_hash(seed, detail::kFillStream + i, attempt), n));
        if (j != i) heap.push(j, k, squared_distance(row_of(points, i), row_of(points, j), points.cols()));
      }
    }
  });
}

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
                       Candidates& samples) {
  const std::size_t n = table.size();
  const std::size_t capacity = std::min(mc, table.k());  // a heap holds at most k entries
  samples.fresh.reset(n, [&](std::size_t) { return capacity; });
  samples.old.reset(n, [&](std::size_t) { return capacity; });
  const std::uint64_t stream_base = detail::kSampleStream + iteration * detail::kIterationStride;
  parallel::for_ranges(n, kPointsPerTask, [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
      std::uint32_t* fresh = samples.fresh.room(i);
      std::uint32_t* old = samples.old.room(i);
      std::uint32_t fresh_length = 0;
      std::uint32_t old_length = 0;
      std::uint64_t seen_fresh = 0;
      std::uint64_t seen_old = 0;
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
  for_each_pair([&](std::uint32_t, std::uint32_t j) {
    std::atomic_ref(out.lengths[j]).fetch_add(1, std::memory_order_relaxed);
  });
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
  scratch.assign(sample.begin(), sample.end());
  scratch.insert(scratch.end(), reversed.begin(), reversed.end());
  std::sort(scratch.begin(), scratch.end());
  scratch.erase(std::unique(scratch.begin(), scratch.end()), scratch.end());
  const std::size_t m = scratch.size();
  if (m > mc) {
    for (std::size_t r = 0; r < mc; ++r) {
      const std::size_t u = r + index_draw(stream_hash(seed, stream, counter++), m - r);
      std::swap(scratch[r], scratch[u]);
    }
    scratch.resize(mc);
  }
  std::copy(scratch.begin(), scratch.end(), out.room(i));
  out.lengths[i] = static_cast<std::uint32_t>(scratch.size());
}

// The merged new and old lists of every point, at most mc ids each.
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
  const std::uint64_t stream_base = detail::kMergeStream + iteration * detail::kIterationStride;
  parallel::for_ranges(n, kPointsPerTask, [&](std::size_t begin, std::size_t end) {
    std::vector<std::uint32_t> scratch;
    for (std::size_t i = begin; i < end; ++i) {
      std::uint64_t counter = 0;
      merge_list(samples.fresh.list(i), work.reverse_fresh.list(i), mc, seed, stream_base + i, counter, scratch,
                 work.merged.fresh, i);
      merge_list(samples.old.list(i), work.reverse_old.list(i), mc, seed, stream_base + i, counter, scratch,
                 work.merged.old, i);
    }
  });
}

// Compares, for every point, each new candidate with the later new candidates and with the old
// ones, and offers each pair to both heaps. Returns the number of insertions.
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
      if (fresh.empty()) continue;
      ids.assign(fresh.begin(), fresh.end());
      ids.insert(ids.end(), old.begin(), old.end());
      for (const std::uint32_t id : ids) table.prefetch(id);  // every push below targets one of them
      block.gather(points, ids);
      distances.resize(block.stride());
      for (std::size_t a = 0; a < fresh.size(); ++a) {
        const std::uint32_t u = ids[a];
        block.distances(a, a + 1, distances.data());
        for (std::size_t slot = a + 1; slot < ids.size(); ++slot) {
          const std::uint32_t w = ids[slot];
          if (w == u) continue;  // an old candidate can also be a new one
          inserted += table.locked_push(u, w, distances[slot]);
          inserted += table.locked_push(w, u, distances[slot]);
        }
      }
    }
    insertions.fetch_add(inserted, std::memory_order_relaxed);
  });
  return insertions.load();
}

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

Result<neighbors::KnnGraph> knn_approximate(ArrayView2<float> embedding, std::size_t k,
                                            const NnDescentParams& params) {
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
    parallel::for_each_index(plan.n_trees, [&](std::size_t t) {
      trees[t] = detail::build_tree(points, plan.leaf_size, params.seed, t);
    });
    initialise_heaps(points, trees, table, params.seed);
  }
  for (std::size_t i = 0; i < n; ++i) table.set_radius_from_heap(i);

  Workspace work;
  for (std::size_t iteration = 0; iteration < params.n_iters; ++iteration) {
    sample_candidates(table, plan.max_candidates, params.seed, iteration, work.samples);
    merge_candidates(n, plan.max_candidates, params.seed, iteration, work);
    if (local_join(points, work.merged, table) <= plan.threshold) break;
  }
  return collect(table);
}

}  // namespace tessaloom_core::nndescent

// Approximate k-nearest neighbours by NN-descent.
//
// Random-projection trees give every cell first candidates (the other cells of its leaves); rounds
// of neighbour descent then compare the neighbours of each cell's neighbours with one another and
// keep the k nearest seen so far, until an iteration changes fewer than delta * n * k list entries.
// Distances are squared Euclidean distances of the centred points, summed in dimension order in
// single precision; only the k results of a cell are square-rooted.
//
// Every random choice is a hash of (seed, stream, counter), so the trees, the initial lists and the
// candidate samples do not depend on the thread pool's scheduling.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "core/base/array.hpp"
#include "core/base/error.hpp"
#include "core/neighbors/exact_knn.hpp"

namespace tessaloom_core::nndescent {

struct NnDescentParams {
  // Random-projection trees; absent: min(round(n^0.25) + 5, 32).
  std::optional<std::size_t> n_trees;
  // Most points in a tree leaf; absent: max(k + 1, 30). Values below 1 act as 1.
  std::optional<std::size_t> leaf_size;
  // Cap of each point's new and old candidate lists per iteration; 0 acts as 1.
  std::size_t max_candidates = 50;
  // Most neighbour-descent iterations (0: the tree initialisation alone).
  std::size_t n_iters = 10;
  // Seed of every random choice.
  std::uint64_t seed = 0;
  // Iterations stop once at most delta * n * k list insertions happened in one of them.
  float delta = 0.001f;
};

// For every row of `embedding` (n cells x d dimensions), k other cells near it, ascending by
// (squared distance, id), with their Euclidean distances. Fails before any work for an empty
// embedding, k = 0, k >= n, more than 2^32 - 1 cells or a non-finite coordinate, and afterwards when
// some cell could not collect k neighbours at a finite distance.
Result<neighbors::KnnGraph> knn_approximate(ArrayView2<float> embedding, std::size_t k,
                                            const NnDescentParams& params);

namespace detail {

// SplitMix64 output of seed + (stream + 1) * golden + (counter + 1) * 0xD1B54A32D192ED03.
std::uint64_t stream_hash(std::uint64_t seed, std::uint64_t stream, std::uint64_t counter);
// A double in [0, 1) from the top 53 bits of a hash.
double unit_draw(std::uint64_t hash);
// unit_draw * m truncated, reduced modulo max(m, 1): a value in [0, m).
std::uint64_t index_draw(std::uint64_t hash, std::uint64_t m);

// min(round(n^0.25) + 5, 32), the tree count when none is given.
std::size_t default_tree_count(std::size_t n);

// The base stream numbers of the four uses of the hash; a point's or tree's number is added.
inline constexpr std::uint64_t kTreeStream = 0x7A3E0000;
inline constexpr std::uint64_t kFillStream = 0x1A170000;
inline constexpr std::uint64_t kSampleStream = 0x2B000000;
inline constexpr std::uint64_t kMergeStream = 0x3C000000;
// Iteration it adds it * 2^40 to the sampling and merge streams.
inline constexpr std::uint64_t kIterationStride = std::uint64_t{1} << 40;

// One neighbour of a point. `is_new`: inserted and not yet taken into a new-candidate sample.
struct Entry {
  float distance;
  std::uint32_t index;
  bool is_new;
};

// The neighbour list of one point: at most k entries ascending by (distance, index), never one id
// twice, in room for k + 1 entries that the caller owns (the neighbour table keeps all lists in one
// block), so an insertion never allocates.
class Heap {
 public:
  Heap() = default;
  explicit Heap(Entry* room) : room_(room) {}

  std::span<Entry> entries() { return {room_, length_}; }
  std::span<const Entry> entries() const { return {room_, length_}; }
  std::size_t size() const { return length_; }

  // What a candidate's distance must stay below to enter: the k-th distance, +inf while short.
  float limit(std::size_t k) const {
    return length_ < k ? std::numeric_limits<float>::infinity() : room_[k - 1].distance;
  }

  // Inserts (index, distance) unless the distance is not below the limit or the index is already
  // listed; the entry is new. True when inserted.
  bool push(std::uint32_t index, std::size_t k, float distance);

 private:
  Entry* room_ = nullptr;
  std::uint32_t length_ = 0;
};

// The random-projection tree: a permutation of the points whose leaves are contiguous ranges.
struct Tree {
  std::vector<std::uint32_t> order;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> leaves;  // [start, end) into order
  std::vector<std::uint32_t> leaf_of;                           // leaf number of each point
};

// Tree number `tree` over the centred points (row-major n x d), leaves of at most leaf_size >= 1.
Tree build_tree(ArrayView2<float> points, std::size_t leaf_size, std::uint64_t seed, std::uint64_t tree);

}  // namespace detail

}  // namespace tessaloom_core::nndescent

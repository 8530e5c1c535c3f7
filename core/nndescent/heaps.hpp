// The neighbour lists of NN-descent: one bounded, sorted heap per point, and the table that guards
// each heap with a lock for the concurrent insertions of the local join.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <mutex>
#include <span>
#include <vector>

#include "core/base/checked.hpp"

namespace tessaloom_core::nndescent::detail {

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

inline bool Heap::push(std::uint32_t index, std::size_t k, float distance) {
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

// A heap with the lock that guards it, alone on its cache line.
struct alignas(64) LockedHeap {
  std::mutex lock;
  Heap heap;
};

// One mutex-guarded heap per point, all heaps' entries in one block, and the radius table (the k-th
// distance of each heap, +inf while it is short), read without the lock to skip candidates that
// cannot enter.
class NeighbourTable {
 public:
  NeighbourTable(std::size_t n, std::size_t k) : room_(checked::alloc_size(n, k + 1)), heaps_(n), radius_(n), k_(k) {
    for (std::size_t i = 0; i < n; ++i) heaps_[i].heap = Heap(room_.data() + i * (k + 1));
  }

  std::size_t size() const { return heaps_.size(); }
  std::size_t k() const { return k_; }
  Heap& heap(std::size_t i) { return heaps_[i].heap; }
  std::mutex& lock(std::size_t i) { return heaps_[i].lock; }

  void set_radius_from_heap(std::size_t i) { radius_[i].store(heaps_[i].heap.limit(k_), std::memory_order_relaxed); }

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

}  // namespace tessaloom_core::nndescent::detail

// The process-wide work-stealing pool, seen through the few shapes of parallel work the algorithms
// use. Nothing else includes the pool's headers.
//
// Where a floating-point sum must not depend on scheduling, work is cut into explicit blocks whose
// sizes follow only from the pool's thread count, and partial results are combined in a fixed order
// by the caller; results are never laid out by thread index.
//
// A construct returns only when all of its work has run, or throws. When a task fails, the pool
// cancels every task group of that call, and a construct nested in a sibling task would come back
// early with its work half done; it throws `Cancelled` instead, so the code after it never reads
// results that were not computed. The outermost construct rethrows the failing task's own exception.
#pragma once

#include <algorithm>
#include <cstddef>
#include <exception>
#include <iterator>
#include <vector>

#include "core/base/function_ref.hpp"

namespace tessaloom_core::parallel {

struct Range {
  std::size_t begin;
  std::size_t end;
  std::size_t size() const { return end - begin; }
};

// Raised by a construct whose work was cancelled because a task elsewhere failed. It only unwinds
// tasks of a call that is failing already, so it never reaches that call's caller.
struct Cancelled : std::exception {
  const char* what() const noexcept override { return "parallel work cancelled by a failure elsewhere"; }
};

// Threads of the process-wide pool (at least 1); the pool takes its default size.
std::size_t thread_count();

// Calls body(begin, end) on disjoint ranges covering [0, n), each at least min_len long (unless n
// itself is shorter). For work whose per-item results do not depend on the split.
void for_ranges(std::size_t n, std::size_t min_len, FunctionRef<void(std::size_t, std::size_t)> body);

// Fixed chunks of exactly chunk_len items (the last possibly shorter), one task each.
std::vector<Range> chunks(std::size_t n, std::size_t chunk_len);

// Row blocks of length B = max(floor(n / T), min_len), T the pool's thread count; n = 0 gives none.
std::vector<Range> row_blocks(std::size_t n, std::size_t min_len);

// Calls body(i) for i in [0, count), one task per index; for lists of explicit blocks.
void for_each_index(std::size_t count, FunctionRef<void(std::size_t)> body);

// Runs both and returns when both are done; an exception of either is rethrown.
void join(FunctionRef<void()> first, FunctionRef<void()> second);

// sum_i term(i) for i in [0, n) in 64-bit floats: chunks of chunk_len summed in order on the pool,
// then the chunk sums added in chunk order, so the result does not depend on the pool.
template <class Term>
double ordered_sum(std::size_t n, std::size_t chunk_len, const Term& term) {
  const std::vector<Range> parts = chunks(n, chunk_len);
  std::vector<double> sums(parts.size());
  for_each_index(parts.size(), [&](std::size_t c) {
    double sum = 0.0;
    for (std::size_t i = parts[c].begin; i < parts[c].end; ++i) sum += term(i);
    sums[c] = sum;
  });
  double total = 0.0;
  for (const double sum : sums) total += sum;
  return total;
}

namespace detail {
constexpr std::ptrdiff_t kSerialSortLength = 1 << 14;

template <class It, class Compare>
void merge_sort(It first, It last, Compare& compare) {
  const auto length = last - first;
  if (length <= kSerialSortLength) {
    std::sort(first, last, compare);
    return;
  }
  It middle = first + length / 2;
  join([&] { merge_sort(first, middle, compare); }, [&] { merge_sort(middle, last, compare); });
  std::inplace_merge(first, middle, last, compare);
}
}  // namespace detail

// Parallel sort; not stable, so give unique keys or a total order where ties matter.
template <class It, class Compare>
void sort(It first, It last, Compare compare) {
  detail::merge_sort(first, last, compare);
}

}  // namespace tessaloom_core::parallel

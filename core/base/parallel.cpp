/*
 * Maps the header's parallel shapes onto TBB. for_ranges and for_each_index use parallel_for and
 * join uses parallel_invoke, each inside run_complete, which gives the call its own task group
 * context and throws Cancelled when that group was cancelled. chunks and row_blocks only compute
 * lists of ranges and touch no pool.
 */
#include "core/base/parallel.hpp"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/parallel_invoke.h>
#include <tbb/task_arena.h>

namespace tessaloom_core::parallel {

namespace {

// Runs launch(context) in a task group of its own and returns only if none of its work was skipped.
template <class Launch>
void run_complete(Launch&& launch) {
  tbb::task_group_context context;
  launch(context);
  // A task of this group that throws leaves launch with its own exception, but a group cancelled
  // from elsewhere returns normally, so only this flag shows that work was skipped.
  if (context.is_group_execution_cancelled()) throw Cancelled{};
}

}  // namespace

std::size_t thread_count() {
  const int n = tbb::this_task_arena::max_concurrency();
  return n < 1 ? 1 : static_cast<std::size_t>(n);
}

void for_ranges(std::size_t n, std::size_t min_len, FunctionRef<void(std::size_t, std::size_t)> body) {
  if (n == 0) return;
  if (min_len == 0) min_len = 1;
  // Pieces of exactly n / pieces (+1) items keep every task at least min_len long; the pool then
  // groups whole pieces as it balances the load.
  const std::size_t pieces = std::max<std::size_t>(1, n / min_len);
  // Fewer than 2 * min_len items make one piece, which runs on the calling thread.
  if (pieces == 1) {
    body(0, n);
    return;
  }
  const std::size_t base = n / pieces;
  const std::size_t extra = n % pieces;
  // The first extra pieces get one more item: n = 10 and min_len = 3 give base 3, extra 1 and
  // starts 0, 4, 7, 10.
  auto piece_start = [&](std::size_t p) { return p * base + std::min(p, extra); };
  run_complete([&](tbb::task_group_context& context) {
    tbb::parallel_for(
        tbb::blocked_range<std::size_t>(0, pieces),
        [&](const tbb::blocked_range<std::size_t>& r) { body(piece_start(r.begin()), piece_start(r.end())); }, context);
  });
}

std::vector<Range> chunks(std::size_t n, std::size_t chunk_len) {
  std::vector<Range> out;
  if (chunk_len == 0) chunk_len = 1;
  for (std::size_t start = 0; start < n; start += chunk_len) {
    out.push_back({start, std::min(n, start + chunk_len)});
  }
  return out;
}

std::vector<Range> row_blocks(std::size_t n, std::size_t min_len) {
  // n = 100 on 8 threads with min_len 1 gives length 12 and nine blocks, the last of 4 items.
  const std::size_t length = std::max(n / thread_count(), std::max<std::size_t>(min_len, 1));
  return chunks(n, length);
}

void for_each_index(std::size_t count, FunctionRef<void(std::size_t)> body) {
  if (count == 0) return;
  // A single index runs inline, with no task group.
  if (count == 1) {
    body(0);
    return;
  }
  run_complete([&](tbb::task_group_context& context) {
    tbb::parallel_for(
        tbb::blocked_range<std::size_t>(0, count),
        [&](const tbb::blocked_range<std::size_t>& r) {
          for (std::size_t i = r.begin(); i < r.end(); ++i) body(i);
        },
        context);
  });
}

void join(FunctionRef<void()> first, FunctionRef<void()> second) {
  run_complete(
      [&](tbb::task_group_context& context) { tbb::parallel_invoke([&] { first(); }, [&] { second(); }, context); });
}

}  // namespace tessaloom_core::parallel

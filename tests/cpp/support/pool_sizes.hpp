// One core against all cores: runs a computation on a pool of one thread and on the whole pool, for
// results that must not depend on the pool's size (or, with one thread, must equal the serial order).
#pragma once

#include <tbb/task_arena.h>

#include <utility>

namespace tessaloom_test {

// The results of compute() on a one-thread pool and on the process-wide pool, in that order.
template <class Compute>
auto one_thread_and_all(Compute&& compute) {
  tbb::task_arena single(1);
  auto one = single.execute([&] { return compute(); });
  auto all = compute();
  return std::pair{std::move(one), std::move(all)};
}

}  // namespace tessaloom_test

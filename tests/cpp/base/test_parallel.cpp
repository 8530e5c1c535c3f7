/*
 * Tests the parallel helpers. row_blocks and for_ranges split an index range into blocks of at
 * least a minimum length, sized by thread_count; sort and join must match their sequential
 * results. A failure in one task must neither lose its exception nor let a nested loop in a
 * sibling return with work undone.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <numeric>
#include <random>
#include <stdexcept>
#include <thread>
#include <vector>

#include "core/base/parallel.hpp"

namespace parallel = tessaloom_core::parallel;

TEST(Parallel, RowBlocksFollowTheThreadCount) {
  const std::size_t t = parallel::thread_count();
  ASSERT_GE(t, 1u);
  EXPECT_TRUE(parallel::row_blocks(0, 256).empty());
  const auto blocks = parallel::row_blocks(1000, 256);
  // The expected block length is n divided by the thread count, but never below the minimum; e.g.
  // with 8 threads, 1000/8 = 125 is raised to 256, giving 4 blocks, the last ending at 1000.
  const std::size_t length = std::max<std::size_t>(1000 / t, 256);
  ASSERT_EQ(blocks.size(), (1000 + length - 1) / length);
  for (std::size_t k = 0; k < blocks.size(); ++k) {
    EXPECT_EQ(blocks[k].begin, k * length);
    EXPECT_EQ(blocks[k].end, std::min<std::size_t>(1000, (k + 1) * length));
  }
}

TEST(Parallel, ForRangesCoversEachItemOnceWithMinimumLength) {
  // Sizes around 256 test the boundary: a single range covering all of n may be shorter than 256,
  // but no other range may.
  for (std::size_t n : {0u, 1u, 255u, 256u, 257u, 10000u, 123457u}) {
    std::vector<std::atomic<int>> seen(n);
    std::atomic<bool> short_task{false};
    parallel::for_ranges(n, 256, [&](std::size_t begin, std::size_t end) {
      if (end - begin < 256 && end - begin != n) short_task = true;
      for (std::size_t i = begin; i < end; ++i) seen[i]++;
    });
    // Counting each index exactly once shows that the ranges neither overlap nor leave gaps.
    for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(seen[i].load(), 1);
    EXPECT_FALSE(short_task.load());
  }
}

TEST(Parallel, SortAndJoin) {
  std::vector<std::uint64_t> values(200000);
  std::mt19937_64 generator(7);
  for (auto& v : values) v = generator();
  auto expected = values;
  std::sort(expected.begin(), expected.end());
  parallel::sort(values.begin(), values.end(), std::less<>());
  EXPECT_EQ(values, expected);

  int a = 0, b = 0;
  parallel::join([&] { a = 1; }, [&] { b = 2; });
  EXPECT_EQ(a + b, 3);
}

namespace {

// Spins until `flag` is set or a second has passed (with one thread the other side never runs).
void wait_for(const std::atomic<bool>& flag) {
  // The deadline keeps a single-threaded run from hanging, since there the sibling may only run
  // after this task stops waiting.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  while (!flag.load() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
}

}  // namespace

// A task fails while its sibling is inside a nested construct: the nested construct must not come
// back as if its work were done, and the caller sees the failing task's own exception.
TEST(Parallel, NestedWorkCancelledByAFailureIsNeverTakenForDone) {
  // Twenty rounds, alternating between join and a two-item for_each_index, to catch
  // timing-dependent cases.
  for (int round = 0; round < 20; ++round) {
    std::atomic<bool> nested_started{false};
    std::atomic<bool> went_on_incomplete{false};
    auto sibling = [&] {
      std::vector<std::atomic<int>> done(64);
      parallel::for_each_index(done.size(), [&](std::size_t i) {
        nested_started = true;
        // The sleep keeps the nested loop running while the failing task throws.
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        done[i] = 1;
      });
      // A slot still at zero after for_each_index returned normally means the nested loop came
      // back unfinished.
      for (const auto& d : done) {
        if (d.load() == 0) went_on_incomplete = true;
      }
    };
    auto failing = [&] {
      wait_for(nested_started);
      throw std::runtime_error("the original failure");
    };
    try {
      if (round % 2 == 0) {
        parallel::join(failing, sibling);
      } else {
        parallel::for_each_index(2, [&](std::size_t i) { i == 0 ? failing() : sibling(); });
      }
      // Reached only when neither construct rethrew the failure.
      ADD_FAILURE() << "the failure was lost";
    } catch (const std::runtime_error& error) {
      // The message must be the failing task's own, not some other error put in its place.
      EXPECT_STREQ(error.what(), "the original failure");
    }
    EXPECT_FALSE(went_on_incomplete.load()) << "round " << round;
  }
}

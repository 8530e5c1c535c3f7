/*
 * Checks the parallel helpers. row_blocks cuts rows into equal blocks whose length is the row
 * count over the thread count, but no less than the minimum. for_ranges hands each index to
 * exactly one call, with no range shorter than the minimum unless it covers everything. sort and
 * join match their serial counterparts.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <numeric>
#include <random>
#include <vector>

#include "core/base/parallel.hpp"

namespace parallel = tessaloom_core::parallel;

TEST(Parallel, RowBlocksFollowTheThreadCount) {
  const std::size_t t = parallel::thread_count();
  ASSERT_GE(t, 1u);
  EXPECT_TRUE(parallel::row_blocks(0, 256).empty());
  const auto blocks = parallel::row_blocks(1000, 256);
  // With 1000 rows and 8 threads, 1000 / 8 = 125 is below 256, so the blocks are 256 long: [0,
  // 256) through [768, 1000), four blocks.
  const std::size_t length = std::max<std::size_t>(1000 / t, 256);
  ASSERT_EQ(blocks.size(), (1000 + length - 1) / length);
  for (std::size_t k = 0; k < blocks.size(); ++k) {
    EXPECT_EQ(blocks[k].begin, k * length);
    EXPECT_EQ(blocks[k].end, std::min<std::size_t>(1000, (k + 1) * length));
  }
}

TEST(Parallel, ForRangesCoversEachItemOnceWithMinimumLength) {
  for (std::size_t n : {0u, 1u, 255u, 256u, 257u, 10000u, 123457u}) {
    std::vector<std::atomic<int>> seen(n);
    std::atomic<bool> short_task{false};
    parallel::for_ranges(n, 256, [&](std::size_t begin, std::size_t end) {
      if (end - begin < 256 && end - begin != n) short_task = true;
      for (std::size_t i = begin; i < end; ++i) seen[i]++;
    });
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

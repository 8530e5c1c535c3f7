/*
 * Checks the row-offset validators of the block input layer. check_indptr returns the row count
 * for a well-formed array and a message otherwise. check_offsets refuses a nonzero start and a
 * decreasing step, since either would index outside the stored values.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "core/preprocess/block_input.hpp"

namespace block = tessaloom_core::preprocess::block;

TEST(BlockFrame, CheckIndptr) {
  const std::vector<std::int32_t> ends_negative{0, -1};
  auto result = block::check_indptr<std::int32_t>(ends_negative, 0);
  ASSERT_FALSE(result.ok());
  // The end -1 of the signed array appears in the message as an unsigned 64-bit value, not as -1.
  EXPECT_EQ(result.error().display(),
            "expected indptr ending at 0 stored values, got indptr ending at 18446744073709551615");
  auto empty = block::check_indptr<std::uint32_t>({}, 0);
  EXPECT_EQ(empty.error().display(), "expected indptr of length n_rows + 1, got an empty indptr");
  const std::vector<std::int64_t> one_row{0, 3};
  // Offsets {0, 3} with 3 stored values pass, and the row count is the offset count minus one: 2 -
  // 1 = 1.
  EXPECT_EQ(block::check_indptr<std::int64_t>(one_row, 3).value(), 1u);
}

TEST(BlockFrame, CheckOffsetsRefusesWhatWouldReadOutside) {
  const std::vector<std::uint32_t> late_start{2, 3};
  EXPECT_EQ(block::check_offsets<std::uint32_t>(late_start, 3).error().display(),
            "expected indptr starting at 0, got indptr starting at 2");
  const std::vector<std::int64_t> backwards{0, 5, 2, 5};
  // In {0, 5, 2, 5} the step from 5 down to 2 is refused, and the message names indptr[1] and row
  // 1.
  EXPECT_EQ(block::check_offsets<std::int64_t>(backwards, 5).error().display(),
            "expected a non-decreasing indptr, got indptr[1] = 5 followed by 2, so row 1 runs backwards");
}

/*
 * Tests choice::Table lookups: parse matches a name exactly and maps aliases to a single value,
 * and the two list helpers build message text in table order.
 */
#include <gtest/gtest.h>

#include "core/base/choice.hpp"

namespace choice = tessaloom_core::choice;

namespace {

enum class Mode { First, Second, Third };

// Two names for one value, as `device` has ("gpu" and "metal").
constexpr choice::Table<Mode, 4> kModes{{
    {"first", Mode::First},
    {"second", Mode::Second},
    {"other_second", Mode::Second},
    {"third", Mode::Third},
}};

// parse is constexpr, so a lookup can be checked at compile time.
static_assert(choice::parse(kModes, "third") == Mode::Third);

}  // namespace

TEST(Choice, ParsesExactNamesOnly) {
  EXPECT_EQ(choice::parse(kModes, "first"), Mode::First);
  EXPECT_EQ(choice::parse(kModes, "second"), Mode::Second);
  EXPECT_EQ(choice::parse(kModes, "other_second"), Mode::Second);
  // Different case, surrounding spaces, the empty string and an unknown name all fail, so parse
  // neither trims nor folds case.
  for (const char* text : {"First", " first", "first ", "", "fourth"}) {
    EXPECT_FALSE(choice::parse(kModes, text).has_value()) << text;
  }
}

TEST(Choice, ListsTheNamesForMessages) {
  // Aliases are listed as separate names, in table order.
  EXPECT_EQ(choice::names_listed(kModes), "first, second, other_second, third");
  EXPECT_EQ(choice::names_as_alternatives(kModes), "'first', 'second', 'other_second' or 'third'");
  // With two names the alternatives drop the comma and are joined only by 'or'.
  constexpr choice::Table<Mode, 2> two{{{"first", Mode::First}, {"second", Mode::Second}}};
  EXPECT_EQ(choice::names_listed(two), "first, second");
  EXPECT_EQ(choice::names_as_alternatives(two), "'first' or 'second'");
}

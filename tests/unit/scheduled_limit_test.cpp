/*
 * Checks when a scheduled rate limit applies to a device, and how the limits of several rules
 * combine. rule_for builds a rule for one MAC from a Window and optional WAN limits, and at builds
 * a local time from a weekday. The tables fix the edge cases: windows that wrap past midnight,
 * inclusive start and end minutes, the day mask, and the choice in each direction of the smallest
 * non-zero limit among active rules.
 */
#include "modules/traffic/stores/scheduled_limit.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "support/devices.hpp"

namespace mp {
namespace {

constexpr std::uint8_t kEveryDay = 0x7F;
constexpr std::uint8_t kMondayOnly = 0x01;

// Start and end as hour and minute, plus the day mask. An end earlier than the start wraps past
// midnight.
struct Window {
  int start_hour, start_min, end_hour, end_min;
  std::uint8_t days;
};

// The id is fixed because these tests compare only activity and limits. rx and tx default to 0,
// which the combining rule passes over while any active rule has a non-zero limit.
ScheduledLimit rule_for(const MacAddress& mac, Window w, std::uint64_t rx = 0,
                        std::uint64_t tx = 0) {
  return ScheduledLimit{
      .id = "3f1d2c4b-5a69-4788-9a0b-1c2d3e4f5a6b",
      .mac = mac,
      .start_hour = static_cast<std::uint8_t>(w.start_hour),
      .start_min = static_cast<std::uint8_t>(w.start_min),
      .end_hour = static_cast<std::uint8_t>(w.end_hour),
      .end_min = static_cast<std::uint8_t>(w.end_min),
      .days = w.days,
      .wan_rx_rate_limit = rx,
      .wan_tx_rate_limit = tx,
  };
}

// Weekday 0 is Monday.
LocalDateTime at(int weekday, int hour, int minute) {
  // The second is 30, so a row at the end minute checks that the whole minute counts, not just its
  // first instant.
  return LocalDateTime{.year = 2026,
                       .month = 12,
                       .day = 14 + weekday,
                       .hour = hour,
                       .minute = minute,
                       .second = 30,
                       .weekday = weekday};
}

TEST(ScheduledLimitActive, FollowsWindowsDaysAndDevice) {
  const Window overnight{22, 0, 6, 0, kEveryDay};
  const Window same_minute{8, 0, 8, 0, kEveryDay};
  // Wraps past midnight but is set for Monday only, so its early hours on Tuesday show which day's
  // bit is tested.
  const Window monday_night{22, 0, 6, 0, kMondayOnly};
  struct Row {
    const char* name;
    ScheduledLimit rule;
    MacAddress mac;
    LocalDateTime now;
    bool active;
  };
  // With overnight 22:00–06:00, the times 23:00, 05:59, 06:00 and 22:00 are inside, while 06:01
  // and 12:00 are not. A start equal to the end covers that single minute, not the whole day. The
  // Tuesday 01:00 row is false, so the early hours of a wrapped window are tested against the
  // current day's bit.
  const Row rows[] = {
      {"overnight, before midnight", rule_for(test::kPhone, overnight), test::kPhone, at(2, 23, 0),
       true},
      {"overnight, early morning", rule_for(test::kPhone, overnight), test::kPhone, at(2, 5, 59),
       true},
      {"overnight, end minute included", rule_for(test::kPhone, overnight), test::kPhone,
       at(2, 6, 0), true},
      {"overnight, just after the end", rule_for(test::kPhone, overnight), test::kPhone,
       at(2, 6, 1), false},
      {"overnight, start minute included", rule_for(test::kPhone, overnight), test::kPhone,
       at(2, 22, 0), true},
      {"overnight, midday", rule_for(test::kPhone, overnight), test::kPhone, at(2, 12, 0), false},
      {"same minute, that minute", rule_for(test::kPhone, same_minute), test::kPhone, at(3, 8, 0),
       true},
      {"same minute, a minute before", rule_for(test::kPhone, same_minute), test::kPhone,
       at(3, 7, 59), false},
      {"same minute, a minute after", rule_for(test::kPhone, same_minute), test::kPhone,
       at(3, 8, 1), false},
      {"Monday rule, Monday 01:00", rule_for(test::kPhone, monday_night), test::kPhone, at(0, 1, 0),
       true},
      {"Monday rule, Tuesday 01:00 tests Tuesday", rule_for(test::kPhone, monday_night),
       test::kPhone, at(1, 1, 0), false},
      {"whole day on Sunday", rule_for(test::kPhone, {0, 0, 23, 59, 0x40}), test::kPhone,
       at(6, 23, 59), true},
      {"no day set is never active", rule_for(test::kPhone, {0, 0, 23, 59, 0x00}), test::kPhone,
       at(4, 12, 0), false},
      {"another device", rule_for(test::kPhone, overnight), test::kLaptop, at(2, 23, 0), false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(is_scheduled_limit_active(row.rule, row.mac, row.now), row.active);
  }
}

TEST(EffectiveScheduledLimit, SmallestNonZeroLimitOfActiveRulesWins) {
  const Window all_day{0, 0, 23, 59, kEveryDay};
  const Window mornings{6, 0, 9, 0, kEveryDay};
  struct Row {
    const char* name;
    std::vector<ScheduledLimit> rules;
    std::optional<WanRateLimits> expected;
  };
  // For the first row, rx takes min(1000, 500) = 500, and tx passes over the 0 and takes 2000. If
  // every active limit is zero the result is still {0, 0}, but if the MAC has no active rule there
  // is no value.
  const Row rows[] = {
      {"each direction takes its smallest non-zero limit",
       {rule_for(test::kPhone, all_day, 1000, 0), rule_for(test::kPhone, all_day, 500, 2000)},
       WanRateLimits{500, 2000}},
      {"active rules all zero",
       {rule_for(test::kPhone, all_day), rule_for(test::kPhone, all_day)},
       WanRateLimits{0, 0}},
      {"an inactive tighter rule does not count",
       {rule_for(test::kPhone, all_day, 1000, 1000), rule_for(test::kPhone, mornings, 10, 10)},
       WanRateLimits{1000, 1000}},
      {"rules of other devices do not count",
       {rule_for(test::kLaptop, all_day, 10, 10)},
       std::nullopt},
      {"no active rule", {rule_for(test::kPhone, mornings, 10, 10)}, std::nullopt},
      {"no rule at all", {}, std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Wednesday noon, when all_day is active and the 06:00–09:00 mornings window is not.
    EXPECT_EQ(effective_scheduled_limit(row.rules, test::kPhone, at(2, 12, 0)), row.expected);
  }
}

}  // namespace
}  // namespace mp

/*
 * Table-driven checks of the schedule text helpers. parse_hh_mm turns "H:M" text into an
 * HourMinute. parse_weekday_mask turns either seven Monday-first flags or a comma list of day
 * numbers into a bit mask. The format functions write both back. Each failing row fixes the exact
 * top message and its chain of causes, so a change to the wording or to the order of checks fails
 * here.
 */
#include "modules/traffic/stores/schedule_time.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "support/failure.hpp"

namespace mp {
namespace {

using test::Failure;

TEST(ParseHhMm, ReadsTimesAndNamesEachFault) {
  struct Row {
    const char* name;
    std::string text;
    std::optional<HourMinute> value;
    // The expected error: its message and the causes under it, both compared exactly. Rows that
    // succeed leave it empty.
    Failure failure;
  };
  // These rows fix the order of checks. Both parts are parsed as numbers first, so "99:x" fails on
  // the minute. The hour range is then tested before the minute range, so "25:99" names the hour.
  // A part above 255 fails to parse, as "08:256" shows, and blanks are not trimmed.
  const Row rows[] = {
      {"two digits each", "07:05", HourMinute{7, 5}, {}},
      {"one digit each", "7:5", HourMinute{7, 5}, {}},
      {"last minute of the day", "23:59", HourMinute{23, 59}, {}},
      {"leading plus", "+8:+0", HourMinute{8, 0}, {}},
      {"24:00 is refused", "24:00", std::nullopt, {"小时必须是 0-23", {}}},
      {"minute 60", "12:60", std::nullopt, {"分钟必须是 0-59", {}}},
      {"hour range tested before minute range", "25:99", std::nullopt, {"小时必须是 0-23", {}}},
      {"no colon", "1200", std::nullopt, {"无效时间格式，期望 HH:MM", {}}},
      {"seconds given", "12:30:00", std::nullopt, {"无效时间格式，期望 HH:MM", {}}},
      {"empty hour",
       ":30",
       std::nullopt,
       {"Invalid hour: ", {"cannot parse integer from empty string"}}},
      {"hour with a blank is not trimmed",
       " 8:00",
       std::nullopt,
       {"Invalid hour:  8", {"invalid digit found in string"}}},
      {"minute over a byte",
       "08:256",
       std::nullopt,
       {"Invalid minute: 256", {"number too large to fit in target type"}}},
      {"both parts parsed before the range test",
       "99:x",
       std::nullopt,
       {"Invalid minute: x", {"invalid digit found in string"}}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto result = parse_hh_mm(row.text);
    // A row with a value expects success; any other row expects that exact failure.
    if (row.value) {
      ASSERT_TRUE(result.has_value()) << result.error().message();
      EXPECT_EQ(*result, *row.value);
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().message(), row.failure.message);
      EXPECT_EQ(result.error().causes(), row.failure.causes);
    }
  }
}

TEST(ParseWeekdayMask, ReadsFlagsAndListsAndNamesEachFault) {
  struct Row {
    const char* name;
    std::string text;
    std::optional<std::uint8_t> mask;
    Failure failure;
  };
  // Day n sets bit n-1, so "1,3,5" sets bits 0, 2 and 4: 0x01 + 0x04 + 0x10 = 0x15. "1234567" is
  // not taken as flags but as one day number, which overflows. Pieces are trimmed before parsing,
  // yet a fault quotes the piece as written.
  const Row rows[] = {
      {"every day", "1111111", 0x7F, {}},
      {"no day", "0000000", 0x00, {}},
      {"weekdays, Monday first", "1111100", 0x1F, {}},
      {"Sunday only", "0000001", 0x40, {}},
      {"list of odd days", "1,3,5", 0x15, {}},
      {"list pieces are trimmed", " 1 , 7", 0x41, {}},
      {"duplicates are harmless", "2,2", 0x02, {}},
      {"single day number", "7", 0x40, {}},
      {"day eight", "8", std::nullopt, {"天数必须是 1-7（周一到周日）", {}}},
      {"day zero", "1,0", std::nullopt, {"天数必须是 1-7（周一到周日）", {}}},
      {"not a number", "x", std::nullopt, {"无效的天数：x", {"invalid digit found in string"}}},
      {"seven digits that are not flags",
       "1234567",
       std::nullopt,
       {"无效的天数：1234567", {"number too large to fit in target type"}}},
      {"piece named as written, untrimmed",
       "1, x",
       std::nullopt,
       {"无效的天数： x", {"invalid digit found in string"}}},
      {"empty piece",
       "1,,2",
       std::nullopt,
       {"无效的天数：", {"cannot parse integer from empty string"}}},
      {"empty text",
       "",
       std::nullopt,
       {"无效的天数：", {"cannot parse integer from empty string"}}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto result = parse_weekday_mask(row.text);
    if (row.mask) {
      ASSERT_TRUE(result.has_value()) << result.error().message();
      EXPECT_EQ(*result, *row.mask);
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().message(), row.failure.message);
      EXPECT_EQ(result.error().causes(), row.failure.causes);
    }
  }
}

TEST(ScheduleTimeFormat, PadsTimesAndWritesMondayFirst) {
  EXPECT_EQ(format_hh_mm(7, 5), "07:05");
  EXPECT_EQ(format_hh_mm(23, 59), "23:59");
  EXPECT_EQ(format_weekday_mask(0x1F), "1111100");
  EXPECT_EQ(format_weekday_mask(0x40), "0000001");
  // Only bits 0 to 6 are written, one per day, so bit 7 has no effect on the text.
  EXPECT_EQ(format_weekday_mask(0xFF), "1111111") << "bit 7 is ignored";
  EXPECT_EQ(format_weekday_mask(0x00), "0000000");
}

}  // namespace
}  // namespace mp

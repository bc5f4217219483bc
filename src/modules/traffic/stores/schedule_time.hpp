#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "utils/error.hpp"

namespace mp {

// Time of day and weekday texts of the rate-limit schedule (file lines and API time slots).

struct HourMinute {
  std::uint8_t hour = 0;
  std::uint8_t minute = 0;
  friend bool operator==(const HourMinute&, const HourMinute&) = default;
};

// "HH:MM" with one or two digits each (an optional leading "+"); 24:00 is refused.
// Errors: "无效时间格式，期望 HH:MM" (not two parts), "Invalid hour: {}" / "Invalid minute: {}"
// (caused by the integer-parse error), then "小时必须是 0-23", "分钟必须是 0-59".
Result<HourMinute> parse_hh_mm(std::string_view text);

// "07:05".
std::string format_hh_mm(std::uint8_t hour, std::uint8_t minute);

// Weekday mask, bit 0 Monday ... bit 6 Sunday. Either seven "0"/"1" characters, Monday first,
// or a comma list of day numbers 1-7. Errors: "无效的天数：{}" (the piece as written, caused
// by the integer-parse error) and "天数必须是 1-7（周一到周日）".
Result<std::uint8_t> parse_weekday_mask(std::string_view text);

// Seven "0"/"1" characters, Monday first; bit 7 is ignored.
std::string format_weekday_mask(std::uint8_t mask);

}  // namespace mp

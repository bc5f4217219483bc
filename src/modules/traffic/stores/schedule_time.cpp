/*
 * Parses and formats the schedule's HH:MM times and weekday masks. parse_hh_mm splits at a single
 * colon, parses each part as an 8-bit integer and only then checks ranges. parse_weekday_mask
 * accepts either a seven-character bit string or a comma list of day numbers. The format functions
 * produce the forms these parsers read back.
 */
#include "modules/traffic/stores/schedule_time.hpp"

#include <fmt/format.h>

#include "utils/decimal.hpp"
#include "utils/text.hpp"

namespace mp {

Result<HourMinute> parse_hh_mm(std::string_view text) {
  const auto colon = text.find(':');
  // Exactly one colon is required: "7" and "1:2:3" both fail here before any number is read.
  if (colon == std::string_view::npos || text.find(':', colon + 1) != std::string_view::npos) {
    return fail("无效时间格式，期望 HH:MM");
  }
  const auto hour_text = text.substr(0, colon);
  const auto minute_text = text.substr(colon + 1);
  const auto hour = parse_integer<std::uint8_t>(hour_text);
  if (!hour)
    return std::unexpected(Error(fmt::format("Invalid hour: {}", hour_text), {hour.error()}));
  const auto minute = parse_integer<std::uint8_t>(minute_text);
  if (!minute) {
    return std::unexpected(Error(fmt::format("Invalid minute: {}", minute_text), {minute.error()}));
  }
  // The range checks come after both parses, so "25:xx" reports the minute's parse error, not the
  // hour's range.
  if (*hour > 23) return fail("小时必须是 0-23");
  if (*minute > 59) return fail("分钟必须是 0-59");
  return HourMinute{*hour, *minute};
}

std::string format_hh_mm(std::uint8_t hour, std::uint8_t minute) {
  return fmt::format("{:02}:{:02}", hour, minute);
}

Result<std::uint8_t> parse_weekday_mask(std::string_view text) {
  // Seven 0/1 characters are read as bits, Monday first: "1000001" gives 1 + 64 = 65, Monday and
  // Sunday.
  if (text.size() == 7 && text.find_first_not_of("01") == std::string_view::npos) {
    std::uint8_t mask = 0;
    for (std::size_t i = 0; i < 7; ++i) {
      if (text[i] == '1') mask |= static_cast<std::uint8_t>(1u << i);
    }
    return mask;
  }
  std::uint8_t mask = 0;
  std::size_t start = 0;
  while (true) {
    const auto comma = text.find(',', start);
    const auto piece = text.substr(start, comma == std::string_view::npos ? comma : comma - start);
    const auto day = parse_integer<std::uint8_t>(trim_ascii(piece));
    if (!day) return std::unexpected(Error(fmt::format("无效的天数：{}", piece), {day.error()}));
    if (*day == 0 || *day > 7) return fail("天数必须是 1-7（周一到周日）");
    // Repeated days set the same bit again: "1,3,3" gives 1 + 4 = 5.
    mask |= static_cast<std::uint8_t>(1u << (*day - 1));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return mask;
}

std::string format_weekday_mask(std::uint8_t mask) {
  std::string out(7, '0');
  for (std::size_t i = 0; i < 7; ++i) {
    if (mask & (1u << i)) out[i] = '1';
  }
  return out;
}

}  // namespace mp

#include "utils/local_time.hpp"

#include <chrono>
#include <ctime>

namespace mp {

LocalDateTime local_date_time(std::int64_t unix_ms) {
  // Floor division, so an instant before the epoch still falls in the right second.
  std::int64_t seconds = unix_ms / 1000;
  if (unix_ms % 1000 < 0) --seconds;
  const std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  if (::localtime_r(&t, &tm) == nullptr) return LocalDateTime{};
  return LocalDateTime{
      .year = tm.tm_year + 1900,
      .month = tm.tm_mon + 1,
      .day = tm.tm_mday,
      .hour = tm.tm_hour,
      .minute = tm.tm_min,
      .second = tm.tm_sec,
      .weekday = (tm.tm_wday + 6) % 7,
  };
}

IsoWeek iso_week(int year, int month, int day) {
  using namespace std::chrono;
  const sys_days date{std::chrono::year{year} / static_cast<unsigned>(month) /
                      static_cast<unsigned>(day)};
  const unsigned from_monday = weekday{date}.iso_encoding() - 1;
  // The Thursday of the same ISO week decides which year the week belongs to.
  const sys_days thursday = date - days{from_monday} + days{3};
  const std::chrono::year week_year = year_month_day{thursday}.year();
  const sys_days first_of_year{week_year / January / 1};
  return IsoWeek{
      .year = static_cast<int>(week_year),
      .week = static_cast<int>((thursday - first_of_year).count() / 7 + 1),
  };
}

}  // namespace mp

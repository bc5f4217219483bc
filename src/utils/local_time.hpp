#pragma once

#include <cstdint>

namespace mp {

// A calendar date and time of day in the system's time zone (`TZ`, else /etc/localtime).
struct LocalDateTime {
  int year = 1970;
  int month = 1;  // 1-12
  int day = 1;    // 1-31
  int hour = 0;   // 0-23
  int minute = 0;
  int second = 0;
  int weekday = 3;  // 0 = Monday ... 6 = Sunday
};

// The local date and time of an instant given in milliseconds since the Unix epoch.
// The time zone rules are read by the C library once; a test that changes `TZ` calls tzset().
LocalDateTime local_date_time(std::int64_t unix_ms);

// ISO 8601 week date: weeks run Monday to Sunday and week 1 holds the year's first Thursday,
// so early January can belong to the previous week-numbering year and late December to the next.
struct IsoWeek {
  int year = 0;
  int week = 0;  // 1-53
};

IsoWeek iso_week(int year, int month, int day);

}  // namespace mp

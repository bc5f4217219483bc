#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "utils/local_time.hpp"

namespace mp {

// Byte limits of one device per period; 0 = no limit for that period. Field order is the key
// order of traffic_quotas.json.
struct TrafficQuota {
  std::uint64_t minute_bytes = 0;
  std::uint64_t hourly_bytes = 0;
  std::uint64_t daily_bytes = 0;
  std::uint64_t weekly_bytes = 0;
  std::uint64_t monthly_bytes = 0;
  std::uint64_t total_bytes = 0;
  friend bool operator==(const TrafficQuota&, const TrafficQuota&) = default;
};

// WAN bytes used in the periods in progress, with the keys of those periods (empty before the
// first roll). `total_bytes` counts since the entry was created and never rolls. Field order is
// the key order of traffic_quotas.json.
struct TrafficQuotaUsage {
  std::string minute_key;
  std::uint64_t minute_bytes = 0;
  std::string hour_key;
  std::uint64_t hourly_bytes = 0;
  std::string day_key;
  std::uint64_t daily_bytes = 0;
  std::string week_key;
  std::uint64_t weekly_bytes = 0;
  std::string month_key;
  std::uint64_t monthly_bytes = 0;
  std::uint64_t total_bytes = 0;
  friend bool operator==(const TrafficQuotaUsage&, const TrafficQuotaUsage&) = default;
};

// The keys of the periods that hold a local time: "2026-12-13T17:05", "2026-12-13T17",
// "2026-12-13", "2026-W50" (ISO week-numbering year and week), "2026-12".
struct QuotaPeriodKeys {
  std::string minute;
  std::string hour;
  std::string day;
  std::string week;
  std::string month;
  friend bool operator==(const QuotaPeriodKeys&, const QuotaPeriodKeys&) = default;
};

QuotaPeriodKeys quota_period_keys(const LocalDateTime& now);

// Since when (`steady_ms` of the roll) the wall clock has read behind each stored period of a
// usage (minute, hour, day, week, month); none while it does not. Kept in memory only.
struct QuotaPeriodsBehind {
  std::array<std::optional<std::int64_t>, 5> since;
};

// Brings the five keys up to the local time `now`, zeroing the counter of each period whose
// key moved to a later one (keys compare as text, so a repeated hour at a daylight-saving change
// keeps counting). An earlier key (a clock behind: a router without a clock chip before its clock
// is set, a clock stepped back) leaves the period and its usage as they are, until the clock has
// read behind it, by the monotonic `steady_ms`, for as long as the period lasts (a clock put
// right after it was ahead must not hold a period for years); the minute may go back at once
// within an unchanged hour key (the minutes of that repeated hour). Returns true when any key
// changed. Callers roll before adding bytes or reporting.
bool roll_quota_periods(TrafficQuotaUsage& usage, const LocalDateTime& now, std::int64_t steady_ms,
                        QuotaPeriodsBehind& behind);

}  // namespace mp

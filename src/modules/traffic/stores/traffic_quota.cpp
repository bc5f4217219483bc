#include "modules/traffic/stores/traffic_quota.hpp"

#include <fmt/format.h>

namespace mp {
namespace {

// A period rolls to a later key. A clock behind the stored period (a router without a clock chip
// before its time is set, a clock stepped back) leaves the period and what it used, and its bytes
// count in it, instead of starting a period already counted again from 0; once the clock has read
// behind it for the period's whole length, the period is over whatever the clock says. Keys of one
// kind have one fixed width, so text order is time order; a stored key of another width (none
// yet, or not one of ours) is simply replaced.
bool roll(std::string& key, std::uint64_t& counter, std::string fresh,
          std::optional<std::int64_t>& behind_since, std::int64_t steady_ms, std::int64_t period_ms,
          bool may_go_back) {
  if (key == fresh) {
    behind_since.reset();
    return false;
  }
  if (!may_go_back && fresh.size() == key.size() && fresh < key) {
    if (!behind_since) behind_since = steady_ms;
    if (steady_ms - *behind_since < period_ms) return false;
  }
  behind_since.reset();
  key = std::move(fresh);
  counter = 0;
  return true;
}

constexpr std::int64_t kMinuteMs = 60'000;
constexpr std::int64_t kHourMs = 60 * kMinuteMs;
constexpr std::int64_t kDayMs = 24 * kHourMs;

}  // namespace

QuotaPeriodKeys quota_period_keys(const LocalDateTime& now) {
  const auto week = iso_week(now.year, now.month, now.day);
  return QuotaPeriodKeys{
      .minute = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}", now.year, now.month, now.day, now.hour,
                            now.minute),
      .hour = fmt::format("{:04}-{:02}-{:02}T{:02}", now.year, now.month, now.day, now.hour),
      .day = fmt::format("{:04}-{:02}-{:02}", now.year, now.month, now.day),
      .week = fmt::format("{:04}-W{:02}", week.year, week.week),
      .month = fmt::format("{:04}-{:02}", now.year, now.month),
  };
}

bool roll_quota_periods(TrafficQuotaUsage& usage, const LocalDateTime& now, std::int64_t steady_ms,
                        QuotaPeriodsBehind& behind) {
  auto keys = quota_period_keys(now);
  auto& since = behind.since;
  bool changed = false;
  // Within one hour key the minute may go back: the hour repeated when daylight saving time ends
  // has the same hour key, and its minutes are new minutes, not ones already counted.
  const bool same_hour = usage.hour_key == keys.hour;
  changed |= roll(usage.minute_key, usage.minute_bytes, std::move(keys.minute), since[0], steady_ms,
                  kMinuteMs, same_hour);
  changed |= roll(usage.hour_key, usage.hourly_bytes, std::move(keys.hour), since[1], steady_ms,
                  kHourMs, false);
  changed |= roll(usage.day_key, usage.daily_bytes, std::move(keys.day), since[2], steady_ms,
                  kDayMs, false);
  changed |= roll(usage.week_key, usage.weekly_bytes, std::move(keys.week), since[3], steady_ms,
                  7 * kDayMs, false);
  changed |= roll(usage.month_key, usage.monthly_bytes, std::move(keys.month), since[4], steady_ms,
                  31 * kDayMs, false);
  return changed;
}

}  // namespace mp

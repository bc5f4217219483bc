#include "modules/traffic/stores/traffic_quota.hpp"

#include <fmt/format.h>

namespace mp {
namespace {

bool roll(std::string& key, std::uint64_t& counter, std::string fresh) {
  if (key == fresh) return false;
  key = std::move(fresh);
  counter = 0;
  return true;
}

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

bool roll_quota_periods(TrafficQuotaUsage& usage, const LocalDateTime& now) {
  auto keys = quota_period_keys(now);
  bool changed = false;
  changed |= roll(usage.minute_key, usage.minute_bytes, std::move(keys.minute));
  changed |= roll(usage.hour_key, usage.hourly_bytes, std::move(keys.hour));
  changed |= roll(usage.day_key, usage.daily_bytes, std::move(keys.day));
  changed |= roll(usage.week_key, usage.weekly_bytes, std::move(keys.week));
  changed |= roll(usage.month_key, usage.monthly_bytes, std::move(keys.month));
  return changed;
}

}  // namespace mp

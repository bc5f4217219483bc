/*
 * Builds one device's quota status row from its limits and usage, and turns the row into JSON.
 * build_quota_status copies the six limits, six used counts and five period keys, then checks each
 * period against its limit to fill exceeded_periods, from which blocked follows.
 * quota_status_to_json writes every field under its own key, and serialize_quota_status dumps that
 * object as compact text.
 */
#include "modules/traffic/stores/quota_status.hpp"

#include "utils/strict_json.hpp"

namespace mp {

QuotaStatus build_quota_status(const MacAddress& mac, const TrafficQuota& quota,
                               const TrafficQuotaUsage& usage) {
  // blocked and exceeded_periods start empty here and are filled from the period table below.
  QuotaStatus status{
      .mac = format_mac(mac),
      .minute_bytes = quota.minute_bytes,
      .hourly_bytes = quota.hourly_bytes,
      .daily_bytes = quota.daily_bytes,
      .weekly_bytes = quota.weekly_bytes,
      .monthly_bytes = quota.monthly_bytes,
      .total_bytes = quota.total_bytes,
      .minute_used_bytes = usage.minute_bytes,
      .hourly_used_bytes = usage.hourly_bytes,
      .daily_used_bytes = usage.daily_bytes,
      .weekly_used_bytes = usage.weekly_bytes,
      .monthly_used_bytes = usage.monthly_bytes,
      .total_used_bytes = usage.total_bytes,
      .minute_key = usage.minute_key,
      .hour_key = usage.hour_key,
      .day_key = usage.day_key,
      .week_key = usage.week_key,
      .month_key = usage.month_key,
      .blocked = false,
      .exceeded_periods = {},
  };
  // One row per period, in the order the names must appear in exceeded_periods.
  const struct {
    const char* name;
    std::uint64_t limit;
    std::uint64_t used;
  } periods[] = {
      {"minute", quota.minute_bytes, usage.minute_bytes},
      {"hourly", quota.hourly_bytes, usage.hourly_bytes},
      {"daily", quota.daily_bytes, usage.daily_bytes},
      {"weekly", quota.weekly_bytes, usage.weekly_bytes},
      {"monthly", quota.monthly_bytes, usage.monthly_bytes},
      {"total", quota.total_bytes, usage.total_bytes},
  };
  for (const auto& period : periods) {
    // A limit of 0 never counts as exceeded. Usage equal to the limit already does: a limit of
    // 1000 with 1000 used adds the period.
    if (period.limit > 0 && period.used >= period.limit) {
      status.exceeded_periods.emplace_back(period.name);
    }
  }
  status.blocked = !status.exceeded_periods.empty();
  return status;
}

json::Value quota_status_to_json(const QuotaStatus& s) {
  json::Value row = json::Value::object();
  row["mac"] = s.mac;
  row["minute_bytes"] = s.minute_bytes;
  row["hourly_bytes"] = s.hourly_bytes;
  row["daily_bytes"] = s.daily_bytes;
  row["weekly_bytes"] = s.weekly_bytes;
  row["monthly_bytes"] = s.monthly_bytes;
  row["total_bytes"] = s.total_bytes;
  row["minute_used_bytes"] = s.minute_used_bytes;
  row["hourly_used_bytes"] = s.hourly_used_bytes;
  row["daily_used_bytes"] = s.daily_used_bytes;
  row["weekly_used_bytes"] = s.weekly_used_bytes;
  row["monthly_used_bytes"] = s.monthly_used_bytes;
  row["total_used_bytes"] = s.total_used_bytes;
  row["minute_key"] = s.minute_key;
  row["hour_key"] = s.hour_key;
  row["day_key"] = s.day_key;
  row["week_key"] = s.week_key;
  row["month_key"] = s.month_key;
  row["blocked"] = s.blocked;
  row["exceeded_periods"] = s.exceeded_periods;
  return row;
}

// The text is the compact dump of the same object quota_status_to_json returns.
std::string serialize_quota_status(const QuotaStatus& status) {
  return json::dump_compact(quota_status_to_json(status));
}

}  // namespace mp

#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "modules/traffic/stores/traffic_quota.hpp"
#include "utils/json_value.hpp"
#include "utils/mac.hpp"

namespace mp {

// The status row of one device's quota, as the traffic API lists it. Field order is the key
// order of the row's JSON object.
struct QuotaStatus {
  std::string mac;  // lower-case colon text
  std::uint64_t minute_bytes = 0;
  std::uint64_t hourly_bytes = 0;
  std::uint64_t daily_bytes = 0;
  std::uint64_t weekly_bytes = 0;
  std::uint64_t monthly_bytes = 0;
  std::uint64_t total_bytes = 0;
  std::uint64_t minute_used_bytes = 0;
  std::uint64_t hourly_used_bytes = 0;
  std::uint64_t daily_used_bytes = 0;
  std::uint64_t weekly_used_bytes = 0;
  std::uint64_t monthly_used_bytes = 0;
  std::uint64_t total_used_bytes = 0;
  std::string minute_key;
  std::string hour_key;
  std::string day_key;
  std::string week_key;
  std::string month_key;
  bool blocked = false;  // exceeded_periods is not empty
  // "minute", "hourly", "daily", "weekly", "monthly", "total", in this order: each period whose
  // limit is above 0 and whose used bytes reached it.
  std::vector<std::string> exceeded_periods;
  friend bool operator==(const QuotaStatus&, const QuotaStatus&) = default;
};

// The row of `mac`. It does not roll the periods: callers roll the usage first.
QuotaStatus build_quota_status(const MacAddress& mac, const TrafficQuota& quota,
                               const TrafficQuotaUsage& usage);

// The row as a JSON object with its 20 keys in field order (for embedding in a reply), and as
// compact text.
json::Value quota_status_to_json(const QuotaStatus& status);
std::string serialize_quota_status(const QuotaStatus& status);

}  // namespace mp

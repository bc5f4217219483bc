/*
 * Tests build_quota_status, which compares each period's usage with its limit to list the exceeded
 * periods and set blocked. It also tests serialize_quota_status, which writes the status as
 * compact JSON in a fixed key order.
 */
#include "modules/traffic/stores/quota_status.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace mp {
namespace {

// The last octet 0f shows in the serialized MAC as two lowercase hex digits.
constexpr MacAddress kQuotaDevice{0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0x0f};

// Usage with fixed period keys and the given byte counts, in the order minute, hourly, daily,
// weekly, monthly, total.
TrafficQuotaUsage used(std::uint64_t minute, std::uint64_t hourly, std::uint64_t daily,
                       std::uint64_t weekly, std::uint64_t monthly, std::uint64_t total) {
  return TrafficQuotaUsage{.minute_key = "2026-12-13T17:05",
                           .minute_bytes = minute,
                           .hour_key = "2026-12-13T17",
                           .hourly_bytes = hourly,
                           .day_key = "2026-12-13",
                           .daily_bytes = daily,
                           .week_key = "2026-W50",
                           .weekly_bytes = weekly,
                           .month_key = "2026-12",
                           .monthly_bytes = monthly,
                           .total_bytes = total};
}

TEST(QuotaStatus, ListsExceededPeriodsInOrder) {
  struct Row {
    const char* name;
    TrafficQuota quota;
    TrafficQuotaUsage usage;
    std::vector<std::string> exceeded;
  };
  // A period is exceeded when its limit is non-zero and usage reaches it: 1000 of 1000 is
  // exceeded, 999 is not, and a zero limit never is. In the last row, hourly 99 stays under 100
  // and daily has no limit.
  const Row rows[] = {
      {"daily limit reached exactly", {.daily_bytes = 1000}, used(0, 0, 1000, 0, 0, 0), {"daily"}},
      {"one byte under the daily limit", {.daily_bytes = 1000}, used(0, 0, 999, 0, 0, 0), {}},
      {"a zero limit is never exceeded", {}, used(9, 9, 9, 9, 9, 9), {}},
      {"every period over its limit, in order",
       {1, 1, 1, 1, 1, 1},
       used(5, 5, 5, 5, 5, 5),
       {"minute", "hourly", "daily", "weekly", "monthly", "total"}},
      {"total and minute only",
       {.minute_bytes = 10, .hourly_bytes = 100, .total_bytes = 50},
       used(10, 99, 0, 0, 0, 60),
       {"minute", "total"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto status = build_quota_status(kQuotaDevice, row.quota, row.usage);
    EXPECT_EQ(status.exceeded_periods, row.exceeded);
    // blocked is true exactly when some period is exceeded.
    EXPECT_EQ(status.blocked, !row.exceeded.empty());
  }
}

TEST(QuotaStatus, SerializesTwentyKeysCompactly) {
  // The total limit is the largest 64-bit unsigned value, so it must be written in full and
  // without a sign.
  const TrafficQuota quota{.minute_bytes = 1,
                           .hourly_bytes = 2,
                           .daily_bytes = 3,
                           .weekly_bytes = 4,
                           .monthly_bytes = 5,
                           .total_bytes = 18446744073709551615ull};
  // Hourly 2 reaches its limit of 2 and monthly 7 passes 5, while daily 1 stays under 3, giving
  // exactly hourly and monthly.
  const auto status = build_quota_status(kQuotaDevice, quota, used(0, 2, 1, 0, 7, 8));
  EXPECT_EQ(serialize_quota_status(status),
            R"({"mac":"aa:bb:cc:dd:ee:0f","minute_bytes":1,"hourly_bytes":2,"daily_bytes":3,)"
            R"("weekly_bytes":4,"monthly_bytes":5,"total_bytes":18446744073709551615,)"
            R"("minute_used_bytes":0,"hourly_used_bytes":2,"daily_used_bytes":1,)"
            R"("weekly_used_bytes":0,"monthly_used_bytes":7,"total_used_bytes":8,)"
            R"("minute_key":"2026-12-13T17:05","hour_key":"2026-12-13T17",)"
            R"("day_key":"2026-12-13","week_key":"2026-W50","month_key":"2026-12",)"
            R"("blocked":true,"exceeded_periods":["hourly","monthly"]})");
  // Default quota and usage serialize with empty period keys and no blocking.
  const auto fresh = build_quota_status(kQuotaDevice, TrafficQuota{}, TrafficQuotaUsage{});
  EXPECT_NE(serialize_quota_status(fresh).find(R"("minute_key":"",)"), std::string::npos);
  EXPECT_NE(serialize_quota_status(fresh).find(R"("blocked":false,"exceeded_periods":[]})"),
            std::string::npos);
}

}  // namespace
}  // namespace mp

#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "modules/traffic/api/request_inputs.hpp"
#include "modules/traffic/stores/device_stats.hpp"
#include "modules/traffic/stores/hourly_record.hpp"
#include "modules/traffic/traffic_context.hpp"
#include "utils/error.hpp"
#include "web/http_message.hpp"

namespace mp {

// One bucket of the usage series: the rate figures and bytes of an hour or a day, in the order
// of an hourly record (which is also the key order of its JSON object).
struct UsageIncrement {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  RateSummary w_rx;
  RateSummary w_tx;
  std::uint64_t w_rx_b = 0;
  std::uint64_t w_tx_b = 0;
  RateSummary l_rx;
  RateSummary l_tx;
  std::uint64_t l_rx_b = 0;
  std::uint64_t l_tx_b = 0;

  bool operator==(const UsageIncrement&) const = default;
};

// A closed hour as a bucket [ts_start_ms, ts_end_ms).
UsageIncrement increment_of(const HourlyRecord& record);

// Another device's record of the same hour: averages and bytes add up, maxima and percentiles
// take the largest, minima the smallest; start and end stay.
void merge_device_hour(UsageIncrement& bucket, const UsageIncrement& other);

// The hour in progress over several devices, folded one finalized accumulator at a time so
// that no more than one copy of the sample lists is held: averages and percentiles are the
// integer means over the devices, maxima the largest, minima the smallest, bytes the sums of
// the hour deltas.
class CurrentHourFold {
 public:
  void add(const DeviceStatsAccumulator& finalized);
  std::size_t count() const { return count_; }
  // [hour_start, min(hour_start + 1 h, now_ms)); none before the first add.
  std::optional<UsageIncrement> bucket(std::uint64_t hour_start, std::uint64_t now_ms) const;

 private:
  struct RateFold {
    std::uint64_t avg_sum = 0, max = 0, min = 0, p90_sum = 0, p95_sum = 0, p99_sum = 0;
  };
  std::size_t count_ = 0;
  RateFold w_rx_, w_tx_, l_rx_, l_tx_;
  LanWanCounters bytes_;
};

// The hour in progress laid over a stored bucket of the same hour: each figure takes the larger
// of the two, the minimum the smaller (a stored minimum of 0 counts as none), bytes add up.
void merge_current_hour(UsageIncrement& existing, const UsageIncrement& current);

// Zeroes the figures of the side not asked for.
void keep_network(UsageIncrement& bucket, NetworkType net);

// Hourly buckets (by start ascending) grouped into UTC days: averages and percentiles are the
// integer means over the day's buckets, maxima the largest, minima the smallest, bytes the sums.
// Every day that overlaps [start_ms, end_ms) is kept, the partial first and last days included.
std::vector<UsageIncrement> daily_increments(std::span<const UsageIncrement> hourly,
                                             std::uint64_t start_ms, std::uint64_t end_ms);

// The reply's data; field order is the key order.
struct UsageIncrements {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  std::string agg;
  std::string mac;
  std::string net;
  std::vector<UsageIncrement> inc;
  std::uint64_t t_rx_b = 0;
  std::uint64_t t_tx_b = 0;
  std::uint64_t t_b = 0;
};

// {"status":"success","data":{...},"message":null}, compact, keys in field order.
std::string serialize_usage_increments(const UsageIncrements& data);

// GET /api/traffic/usage/increments.
Result<HttpResponse> handle_get_usage_increments(const HttpRequest& request,
                                                 const TrafficContext& traffic);

}  // namespace mp

/*
 * Checks the traffic usage endpoints (increments, ranking and metrics) and the merge and ranking
 * functions behind them. The History fixture fixes the clock at kNow, 10:30. Each test puts hourly
 * records into the long-term store's rings and accumulators of the hour in progress, then calls a
 * target and reads its data. Direct tests cover merge_device_hour, merge_current_hour,
 * CurrentHourFold, daily_increments and rank_usage with worked numbers. One test restores a saved
 * accumulator and drives run_traffic_cycle through several ticks. It checks that an absent
 * device's hour stays in the hour it was counted in, and that the increments and ranking totals
 * agree.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ebpf/dataplane_records.hpp"
#include "modules/traffic/api/traffic_metrics.hpp"
#include "modules/traffic/api/usage_increments.hpp"
#include "modules/traffic/api/usage_ranking.hpp"
#include "modules/traffic/cycle/traffic_cycle.hpp"
#include "modules/traffic/files/accumulator_file.hpp"
#include "modules/traffic/history_restore.hpp"
#include "modules/traffic/stores/long_term_store.hpp"
#include "modules/traffic/stores/metric_stats.hpp"
#include "modules/traffic/stores/realtime_store.hpp"
#include "support/traffic_api_fixture.hpp"

namespace mp::traffic_history_api_test {
namespace {

using Json = nlohmann::ordered_json;

// PC and TV carry the traffic in most tests; the third MAC is added without an address in the
// ranking tests.
constexpr MacAddress kPc{0x02, 0, 0, 0, 0, 0x01};
constexpr MacAddress kTv{0x02, 0, 0, 0, 0, 0x02};
constexpr MacAddress kStranger{0x02, 0, 0, 0, 0, 0x03};
constexpr std::uint64_t kHour = 3'600'000;
constexpr std::uint64_t kDay = 86'400'000;
// 10:00 UTC, and half an hour into that hour.
constexpr std::uint64_t kTen = 1'765'706'400'000;
// kNow is 10:30, half an hour into the hour starting at kTen.
constexpr std::uint64_t kNow = kTen + 30 * 60'000;
// Midnight at the start of kTen's day, ten hours earlier.
constexpr std::uint64_t kMidnight = kTen - 10 * kHour;

// A stored hour whose rate summary runs avg, max, min, p90, p95, p99, so avg 100 gives {100, 200,
// 50, 100, 100, 100}. It ends exactly one hour after its start, and lan_tx carries a fixed rate of
// 1.
HourlyRecord hour_record(std::uint64_t start, std::uint64_t wan_rx_avg, std::uint64_t wan_rx_bytes,
                         std::uint64_t lan_tx_bytes = 0) {
  HourlyRecord r;
  r.ts_start_ms = start;
  r.ts_end_ms = start + kHour;
  r.wan_rx_rate = {wan_rx_avg, wan_rx_avg * 2, wan_rx_avg / 2, wan_rx_avg, wan_rx_avg, wan_rx_avg};
  r.wan_rx_bytes = wan_rx_bytes;
  r.lan_tx_bytes = lan_tx_bytes;
  r.lan_tx_rate = {1, 1, 1, 1, 1, 1};
  return r;
}

// An accumulator of the hour starting at kTen, with the given WAN receive samples pushed but not
// finalized. Its baselines are 1000 WAN and 7 LAN receive bytes, so the counted bytes equal wan_rx
// and lan_rx: hour_so_far({100}, 30, 4) counts 30 and 4.
DeviceStatsAccumulator hour_so_far(std::vector<std::uint64_t> wan_rx_rates, std::uint64_t wan_rx,
                                   std::uint64_t lan_rx = 0) {
  auto acc = new_device_stats_accumulator(kTen);
  for (auto rate : wan_rx_rates) push_metric_sample(acc.wan_rx_rate, rate);
  acc.bytes_start = {.lan_rx = 7, .wan_rx = 1000};
  acc.bytes = {.lan_rx = 7 + lan_rx, .wan_rx = 1000 + wan_rx};
  acc.is_first_sample = false;
  return acc;
}

struct History : test::TrafficApiWorld {
  // The world's clock is fixed at kNow, so default end times and the hour in progress are reckoned
  // from 10:30.
  History() : TrafficApiWorld(static_cast<std::int64_t>(kNow)) {}
  // Inserts into the device's ring, creating the ring on first use.
  void record(const MacAddress& mac, const HourlyRecord& r) {
    auto& rings = traffic->long_term_store->rings.value;
    insert_hourly_record(rings[mac], r);
  }
  // Replaces any accumulator the device already had.
  void accumulate(const MacAddress& mac, DeviceStatsAccumulator acc) {
    traffic->long_term_store->accumulators.value[mac] = std::move(acc);
  }
  // Calls the target, expects 200 and returns data. A body that does not parse yields null, which
  // the callers' is_object checks reject.
  Json data(const std::string& target) {
    const auto reply = call("GET", target);
    EXPECT_EQ(reply.status, 200) << reply.body;
    auto body = Json::parse(reply.body, nullptr, false);
    return body.is_discarded() ? Json() : body["data"];
  }
};

std::string error_body(std::string_view message) {
  return fmt::format(R"({{"status":"error","data":null,"message":"{}"}})", message);
}

// --- merge rules of the increments, one rule per row ----------------------------------------

TEST(UsageIncrementMerges, EachColumnCombinesItsFiguresByItsOwnRule) {
  // A stored bucket with p90 copied into p95 and p99, so the three percentiles move together in
  // every row.
  const auto stored = [](std::uint64_t avg, std::uint64_t max, std::uint64_t min, std::uint64_t p90,
                         std::uint64_t bytes) {
    UsageIncrement b;
    b.start = kTen;
    b.end = kTen + kHour;
    b.w_rx = {avg, max, min, p90, p90, p90};
    b.w_rx_b = bytes;
    return b;
  };
  struct Row {
    const char* name;
    UsageIncrement result;
    RateSummary w_rx;
    std::uint64_t w_rx_b;
  };
  std::vector<Row> rows;
  {
    // Two devices in the same past hour. Averages add (100 + 50 = 150), max and percentiles take
    // the larger (400, 250), min takes the smaller (10), and bytes add to 1500.
    auto a = stored(100, 300, 20, 250, 1000);
    merge_device_hour(a, stored(50, 400, 10, 90, 500));
    rows.push_back({"devices of one past hour: averages add, max/percentiles largest, min smallest",
                    a,
                    {150, 400, 10, 250, 250, 250},
                    1500});
  }
  {
    // The stored minimum of 0 gives way to the incoming 30 instead of winning as the smaller.
    // Averages and percentiles take the larger (120, 260), max stays 300, and bytes add to 1005.
    auto c = stored(100, 300, 0, 250, 1000);
    merge_current_hour(c, stored(120, 200, 30, 260, 5));
    rows.push_back({"hour in progress over a stored bucket whose minimum is 0",
                    c,
                    {120, 300, 30, 260, 260, 260},
                    1005});
  }
  {
    // With a nonzero stored minimum, the smaller one (20) is kept; avg 100 and p90 250 are the
    // larger values.
    auto c = stored(100, 300, 20, 250, 1000);
    merge_current_hour(c, stored(90, 200, 30, 240, 5));
    rows.push_back({"hour in progress over a stored bucket: larger of each, smaller minimum",
                    c,
                    {100, 300, 20, 250, 250, 250},
                    1005});
  }
  {
    // Each accumulator is finalized, then folded. In the bucket, averages and percentiles are
    // means over devices, max and min are the extremes over devices, and bytes add. So averages
    // 100 and 50 give 75, and bytes 10 + 20 give 30.
    CurrentHourFold fold;
    auto one = hour_so_far({100}, 10);
    auto two = hour_so_far({40, 60}, 20);
    for (auto* acc : {&one, &two}) {
      finalize_metric_stats(acc->wan_rx_rate);
      fold.add(*acc);
    }
    rows.push_back({"accumulators of the hour in progress: means of averages and percentiles",
                    *fold.bucket(kTen, kNow),
                    {75, 100, 40, 70, 70, 70},
                    30});
    // The bucket of the hour in progress ends at the given now, not at the end of the hour.
    EXPECT_EQ(fold.bucket(kTen, kNow)->end, kNow);
  }
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(row.result.w_rx, row.w_rx);
    EXPECT_EQ(row.result.w_rx_b, row.w_rx_b);
    EXPECT_EQ(row.result.start, kTen);
  }
}

TEST(UsageIncrementMerges, DaysTakeMeansOfTheirHoursAndKeepPartialDays) {
  std::vector<UsageIncrement> hours;
  // Yesterday's 24 hours: hour h has avg h, max 10h and min 100 - h, plus one WAN byte.
  for (std::uint64_t h = 0; h < 24; ++h) {
    UsageIncrement b;
    b.start = kMidnight - kDay + h * kHour;
    b.end = b.start + kHour;
    b.w_rx = {h, 10 * h, 100 - h, h, h, h};
    b.w_rx_b = 1;
    hours.push_back(b);
  }
  // Today's partial hour in progress, ending at kNow.
  UsageIncrement today;
  today.start = kTen;
  today.end = kNow;
  today.w_rx = {1000, 1000, 1000, 1000, 1000, 1000};
  today.l_tx_b = 9;
  hours.push_back(today);

  // A window that starts in the middle of yesterday and ends today keeps both days.
  const auto days = daily_increments(hours, kMidnight - kDay + 5 * kHour, kNow);
  ASSERT_EQ(days.size(), 2u);
  // Day buckets run from midnight to midnight. Every hour handed in counts, including those before
  // the window start, so day 0 has 24 bytes.
  EXPECT_EQ(days[0].start, kMidnight - kDay);
  EXPECT_EQ(days[0].end, kMidnight);
  // Mean of 0..23 is 11.5, cut to 11; the largest maximum is 230, the smallest minimum 77.
  EXPECT_EQ(days[0].w_rx, (RateSummary{11, 230, 77, 11, 11, 11}));
  EXPECT_EQ(days[0].w_rx_b, 24u);
  EXPECT_EQ(days[1].start, kMidnight);
  EXPECT_EQ(days[1].end, kMidnight + kDay);
  EXPECT_EQ(days[1].w_rx.avg, 1000u);
  EXPECT_EQ(days[1].l_tx_b, 9u);

  EXPECT_TRUE(daily_increments(hours, kMidnight + kDay, kMidnight + 2 * kDay).empty())
      << "days outside the window are left out";
}

// --- GET /api/traffic/usage/increments --------------------------------------------------------

TEST(UsageIncrementsApi, RefusesBadParametersInTheirOrder) {
  History h;
  struct Row {
    const char* name;
    std::string query;
    std::string message;
  };
  // The rows show the order of checks: aggregation before network type, network type before time
  // range, and time range before MAC. An empty network type is refused, and a start after the
  // default end of now fails the range check.
  const std::vector<Row> rows = {
      {"weekly aggregation, also a bad network", "?aggregation=weekly&network_type=x",
       "Invalid aggregation: must be 'hourly' or 'daily'"},
      {"bad network type", "?network_type=wans",
       "Invalid network_type: must be 'wan', 'lan', or 'all'"},
      {"empty network type",
       "?network_type=", "Invalid network_type: must be 'wan', 'lan', or 'all'"},
      {"start equal to end", "?start_ms=5&end_ms=5",
       "Invalid time range: start_ms must be less than end_ms"},
      {"start in the future, end defaulting to now", fmt::format("?start_ms={}", kNow + 1),
       "Invalid time range: start_ms must be less than end_ms"},
      {"range checked before the MAC", "?start_ms=9&end_ms=2&mac=zz",
       "Invalid time range: start_ms must be less than end_ms"},
      {"a MAC of two groups", "?mac=aa:bb", "Invalid MAC: Invalid MAC address format: aa:bb"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto reply = h.call("GET", "/api/traffic/usage/increments" + row.query);
    EXPECT_EQ(reply.status, 400);
    EXPECT_EQ(reply.body, error_body(row.message));
  }
}

TEST(UsageIncrementsApi, EmptyStoresGiveNoBucketsAndEchoTheParameters) {
  History h;
  struct Row {
    const char* name;
    std::string query;
    std::string agg, mac, net;
    std::uint64_t start, end;
  };
  // The defaults are hourly, all devices, all networks and the last 365 days up to kNow.
  // Aggregation and network are echoed in lower case and mac exactly as sent. Unparsable times
  // fall back to their defaults, while "+10" is read as 10.
  const std::vector<Row> rows = {
      {"defaults", "", "hourly", "all", "all", kNow - 365 * kDay, kNow},
      {"upper-case values", "?aggregation=DAILY&network_type=LAN&mac=ALL", "daily", "ALL", "lan",
       kNow - 365 * kDay, kNow},
      {"empty mac selects all and is echoed as sent", "?mac=", "hourly", "", "all",
       kNow - 365 * kDay, kNow},
      {"unparsable times take their defaults", "?start_ms=-5&end_ms=abc", "hourly", "all", "all",
       kNow - 365 * kDay, kNow},
      {"a device without history", "?mac=02:00:00:00:00:09&start_ms=+10&end_ms=20", "hourly",
       "02:00:00:00:00:09", "all", 10, 20},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto reply = h.call("GET", "/api/traffic/usage/increments" + row.query);
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body,
              fmt::format(R"({{"status":"success","data":{{"start":{},"end":{},"agg":"{}",)"
                          R"("mac":"{}","net":"{}","inc":[],"t_rx_b":0,"t_tx_b":0,"t_b":0}},)"
                          R"("message":null}})",
                          row.start, row.end, row.agg, row.mac, row.net));
  }
}

TEST(UsageIncrementsApi, OneStoredHourIsCopiedFieldForField) {
  History h;
  HourlyRecord r;
  // This hour ends a millisecond before the next one starts, and the bucket echoes these exact
  // bounds.
  r.ts_start_ms = kTen - 2 * kHour;
  r.ts_end_ms = kTen - kHour - 1;
  std::uint64_t next = 1;
  // Rates 1 to 24, in the order WAN rx, WAN tx, LAN rx, LAN tx, so each JSON field maps to exactly
  // one number.
  for (auto* rate : {&r.wan_rx_rate, &r.wan_tx_rate, &r.lan_rx_rate, &r.lan_tx_rate}) {
    *rate = {next, next + 1, next + 2, next + 3, next + 4, next + 5};
    next += 6;
  }
  r.wan_rx_bytes = 101;
  r.wan_tx_bytes = 102;
  r.lan_rx_bytes = 103;
  r.lan_tx_bytes = 104;
  h.record(kPc, r);
  const auto reply = h.call(
      "GET",
      fmt::format("/api/traffic/usage/increments?mac=02:00:00:00:00:01&start_ms={}&end_ms={}",
                  kTen - 3 * kHour, kTen));
  // Totals add WAN and LAN for each direction: t_rx_b is 101 + 103 = 204, t_tx_b is 102 + 104 =
  // 206, and t_b is 410.
  EXPECT_EQ(
      reply.body,
      fmt::format(
          R"({{"status":"success","data":{{"start":{},"end":{},"agg":"hourly",)"
          R"("mac":"02:00:00:00:00:01","net":"all","inc":[{{"start":{},"end":{},)"
          R"("w_rx_avg":1,"w_rx_max":2,"w_rx_min":3,"w_rx_p90":4,"w_rx_p95":5,"w_rx_p99":6,)"
          R"("w_tx_avg":7,"w_tx_max":8,"w_tx_min":9,"w_tx_p90":10,"w_tx_p95":11,"w_tx_p99":12,)"
          R"("w_rx_b":101,"w_tx_b":102,)"
          R"("l_rx_avg":13,"l_rx_max":14,"l_rx_min":15,"l_rx_p90":16,"l_rx_p95":17,"l_rx_p99":18,)"
          R"("l_tx_avg":19,"l_tx_max":20,"l_tx_min":21,"l_tx_p90":22,"l_tx_p95":23,"l_tx_p99":24,)"
          R"("l_rx_b":103,"l_tx_b":104}}],"t_rx_b":204,"t_tx_b":206,"t_b":410}},"message":null}})",
          kTen - 3 * kHour, kTen, r.ts_start_ms, r.ts_end_ms));
}

TEST(UsageIncrementsApi, WindowsOverTheHistoryAndTheHourInProgress) {
  History h;
  // Stored at 08:00: the PC (avg 100, 1000 WAN bytes, 5 LAN tx) and the TV (avg 50, 500). At
  // 09:00: the PC (avg 10, 10 bytes), plus the PC's 23:00 hour from yesterday (avg 7, 70). In the
  // hour in progress, the PC has 30 WAN and 4 LAN rx bytes with one sample of 100, and the TV has
  // 20 bytes with samples 40 and 60.
  h.record(kPc, hour_record(kTen - 2 * kHour, 100, 1000, 5));
  h.record(kTv, hour_record(kTen - 2 * kHour, 50, 500));
  h.record(kPc, hour_record(kTen - kHour, 10, 10));
  h.record(kPc, hour_record(kMidnight - kHour, 7, 70));  // yesterday's last hour
  h.accumulate(kPc, hour_so_far({100}, 30, 4));
  h.accumulate(kTv, hour_so_far({40, 60}, 20));

  struct Bucket {
    std::uint64_t start, end, w_rx_avg, w_rx_b, l_rx_b;
  };
  struct Row {
    const char* name;
    std::string query;
    std::vector<Bucket> buckets;
    std::uint64_t t_rx_b, t_tx_b;
  };
  const auto window = [](std::uint64_t start, std::uint64_t end) {
    return fmt::format("&start_ms={}&end_ms={}", start, end);
  };
  // At 08:00 the two devices sum (avg 150, bytes 1500), while the current bucket averages them
  // (75, bytes 30 + 20 = 50), so WAN rx totals 1560. A start at 10:01 still yields the whole hour
  // from 10:00. The LAN window zeroes the WAN fields and keeps the 5 LAN tx bytes. Daily windows
  // pick hours first: from 10:01, today holds only the hour in progress. From 23:00 yesterday,
  // yesterday gets avg 7 and 70 bytes, and today gets the mean of 150, 10 and 75 with 1560 bytes.
  const std::vector<Row> rows = {
      {"all devices, hourly, over today",
       "?network_type=wan" + window(kMidnight, kNow),
       {{kTen - 2 * kHour, kTen - kHour, 150, 1500, 0},
        {kTen - kHour, kTen, 10, 10, 0},
        {kTen, kNow, 75, 50, 0}},
       1560,
       0},
      {"one device, start inside the hour in progress: the whole hour from its start",
       "?mac=02:00:00:00:00:01" + window(kTen + 60'000, kNow),
       {{kTen, kNow, 100, 30, 4}},
       34,
       0},
      {"a window that ends before the hour in progress uses records only",
       "?mac=02:00:00:00:00:01&network_type=lan" + window(kTen - 2 * kHour, kTen),
       {{kTen - 2 * kHour, kTen - kHour, 0, 0, 0}, {kTen - kHour, kTen, 0, 0, 0}},
       0,
       5},
      {"daily, starting inside today: today is kept with the hour in progress",
       "?aggregation=daily&network_type=wan" + window(kTen + 60'000, kNow),
       {{kMidnight, kMidnight + kDay, 75, 50, 0}},
       50,
       0},
      {"daily over two days: yesterday's partial day is kept too",
       "?aggregation=daily&network_type=wan" + window(kMidnight - kHour, kNow),
       {{kMidnight - kDay, kMidnight, 7, 70, 0},
        {kMidnight, kMidnight + kDay, (150 + 10 + 75) / 3, 1560, 0}},
       1630,
       0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto data = h.data("/api/traffic/usage/increments" + row.query);
    ASSERT_TRUE(data.is_object());
    ASSERT_EQ(data["inc"].size(), row.buckets.size()) << data.dump();
    for (std::size_t i = 0; i < row.buckets.size(); ++i) {
      const auto& got = data["inc"][i];
      EXPECT_EQ(got["start"], row.buckets[i].start) << i;
      EXPECT_EQ(got["end"], row.buckets[i].end) << i;
      EXPECT_EQ(got["w_rx_avg"], row.buckets[i].w_rx_avg) << i;
      EXPECT_EQ(got["w_rx_b"], row.buckets[i].w_rx_b) << i;
      EXPECT_EQ(got["l_rx_b"], row.buckets[i].l_rx_b) << i;
    }
    EXPECT_EQ(data["t_rx_b"], row.t_rx_b);
    EXPECT_EQ(data["t_tx_b"], row.t_tx_b);
    EXPECT_EQ(data["t_b"], row.t_rx_b + row.t_tx_b);
  }
}

TEST(UsageIncrementsApi, TheRequestLeavesTheAccumulatorsAsTheyWere) {
  History h;
  // Samples are pushed out of order (30, 10, 20). The reply shows avg and p90 of 20, and
  // afterwards the stored accumulator must still compare equal to this one.
  auto acc = hour_so_far({30, 10, 20}, 5);
  h.accumulate(kPc, acc);
  const auto data = h.data("/api/traffic/usage/increments?mac=02:00:00:00:00:01");
  ASSERT_EQ(data["inc"].size(), 1u);
  EXPECT_EQ(data["inc"][0]["w_rx_p90"], 20u);
  EXPECT_EQ(data["inc"][0]["w_rx_avg"], 20u);
  EXPECT_EQ(h.traffic->long_term_store->accumulators.copy().at(kPc), acc)
      << "samples stay in push order and the statistics unfinalized";
}

// An hour in progress whose hour is over (its device away, or the tick that closes it not yet
// come) is no part of the current hour: neither its bytes nor its rates.
TEST(UsageIncrementsApi, TheHourInProgressFoldsOnlyAccumulatorsOfThisHour) {
  History h;
  h.accumulate(kPc, hour_so_far({100}, 30));
  // The TV's accumulator began at 09:10 and was last updated at 09:59:59, so by 10:30 its hour is
  // over.
  auto last_hour = new_device_stats_accumulator(kTen - 50 * 60'000);
  push_metric_sample(last_hour.wan_rx_rate, 900);
  last_hour.ts_end_ms = kTen - 1'000;
  last_hour.bytes = {.wan_rx = 787'777};
  last_hour.is_first_sample = false;
  h.accumulate(kTv, last_hour);

  struct Row {
    const char* name;
    std::string query;
    std::vector<std::uint64_t> w_rx_avg_and_bytes;  // of the one current-hour bucket, or none
  };
  // In a window from 10:00, the current bucket holds only the PC (avg and max 100, 30 bytes);
  // asked for alone, the TV has no bucket.
  const std::vector<Row> rows = {
      {"all devices", "", {100, 30}},
      {"the device of this hour", "&mac=02:00:00:00:00:01", {100, 30}},
      {"the device whose hour is over", "&mac=02:00:00:00:00:02", {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto data =
        h.data(fmt::format("/api/traffic/usage/increments?start_ms={}{}", kTen, row.query));
    ASSERT_TRUE(data.is_object());
    if (row.w_rx_avg_and_bytes.empty()) {
      EXPECT_EQ(data["inc"], Json::array());
      continue;
    }
    ASSERT_EQ(data["inc"].size(), 1u) << data.dump();
    EXPECT_EQ(data["inc"][0]["start"], kTen);
    EXPECT_EQ(data["inc"][0]["w_rx_avg"], row.w_rx_avg_and_bytes[0]);
    EXPECT_EQ(data["inc"][0]["w_rx_max"], row.w_rx_avg_and_bytes[0]);
    EXPECT_EQ(data["inc"][0]["w_rx_b"], row.w_rx_avg_and_bytes[1]);
  }
}

// Where the fault showed: the TV, in its first hour, is away across a restart at 10:30, and the
// clock passes 11:00. Its hour is served as the hour in which it was counted; the current hour
// holds only this hour's bytes and rates, on which the increments and the ranking agree.
TEST(UsageApis, AnAbsentDevicesHourIsServedInTheHourItWasCounted) {
  History h;
  auto& store = *h.traffic->long_term_store;
  // The TV's hour began at 10:05. It is restored from a saved snapshot but not added as a device,
  // so it stays away.
  const std::uint64_t tv_start = kTen + 5 * 60'000;
  auto tv_hour = new_device_stats_accumulator(tv_start);
  tv_hour.ts_end_ms = kNow - 60'000;
  tv_hour.bytes = {.wan_rx = 787'777};
  tv_hour.is_first_sample = false;
  std::filesystem::create_directories(store.dir());
  // Writes the snapshot into the store's directory, from which restore_traffic_history reads it.
  test::write_file(store.dir() / "accumulator.json",
                   encode_accumulator_snapshot({.saved_at_ms = kNow - 60'000,
                                                .accumulators = {{mac_to_hex(kTv), tv_hour}}}));
  restore_traffic_history(*h.manager, store);
  h.add_device(kPc, Ipv4Address{10, 0, 0, 1});

  TrafficSnapshot kernel;
  TrafficCycleIo io;
  // The cycle reads kernel counters from `kernel`, sees no neighbours, and takes its time from the
  // fixture's clock.
  io.read_snapshot = [&]() -> Result<TrafficSnapshot> { return kernel; };
  io.read_neighbors = []() -> Result<std::vector<NeighborDevice>> {
    return std::vector<NeighborDevice>{};
  };
  io.clock = h.clock.get();
  TrafficCycleState state;
  RepeatedFailureLog saves{logging::kStorageTraffic, "Accumulators saved again"};
  // One cycle at `at`: it sets the PC's cumulative WAN receive counter, and the TV's only when one
  // is given, then writes the storage result back through write_accumulators.
  const auto tick = [&](std::uint64_t at, std::uint64_t pc_wan_rx,
                        std::optional<std::uint64_t> tv_wan_rx = std::nullopt) {
    h.clock->set(static_cast<std::int64_t>(at));
    TrafficCounters counters{};
    counters.wan_rx_bytes = pc_wan_rx;
    kernel = TrafficSnapshot{{kPc, counters}};
    if (tv_wan_rx) {
      counters.wan_rx_bytes = *tv_wan_rx;
      kernel[kTv] = counters;
    }
    write_accumulators(store, run_traffic_cycle(*h.traffic, io, state).storage, saves);
  };
  // The PC's counter reads 0 at 10:30, 1'000 at 10:40, 3'000 just after 11:00 and 4'500 at 11:10.
  // So 3'000 bytes fall in the 10:00 hour and 1'500 in the hour from 11:00.
  tick(kNow, 0);
  tick(kNow + 10 * 60'000, 1'000);
  tick(kTen + kHour + 1'000, 3'000);
  const std::uint64_t now = kTen + kHour + 10 * 60'000;
  tick(now, 4'500);

  const auto increments =
      h.data(fmt::format("/api/traffic/usage/increments?network_type=wan&start_ms={}", kTen));
  ASSERT_TRUE(increments.is_object());
  Json tv_bucket, current_bucket;
  for (const auto& bucket : increments["inc"]) {
    if (bucket["start"] == tv_start) tv_bucket = bucket;
    if (bucket["start"] == kTen + kHour) current_bucket = bucket;
  }
  // The TV's bucket ends at 11:00, the end of the hour it was counted in, though it was last
  // updated at 10:29.
  ASSERT_TRUE(tv_bucket.is_object()) << increments.dump();
  EXPECT_EQ(tv_bucket["end"], kTen + kHour) << "closed at the end of its hour";
  EXPECT_EQ(tv_bucket["w_rx_b"], 787'777u);
  ASSERT_TRUE(current_bucket.is_object()) << increments.dump();
  EXPECT_EQ(current_bucket["end"], now);
  EXPECT_EQ(current_bucket["w_rx_b"], 1'500u) << "the PC's bytes since 11:00 only";
  // 1'500 bytes over the 599'000 ms from 11:00:01 to 11:10, scaled to a per-second rate and cut to
  // a whole number, give 2.
  EXPECT_EQ(current_bucket["w_rx_avg"], 1'500'000u / 599'000) << "the PC's one rate sample";
  EXPECT_EQ(increments["t_rx_b"], 787'777u + 3'000 + 1'500);

  // The ranking from 11:00 leaves out the TV, which has no address, and its receive total matches
  // the current bucket.
  const auto ranking = h.data(fmt::format("/api/traffic/usage/ranking?start_ms={}", kTen + kHour));
  ASSERT_TRUE(ranking.is_object());
  EXPECT_EQ(ranking["t_rx_b"], current_bucket["w_rx_b"]) << "the two replies agree";
  ASSERT_EQ(ranking["r"].size(), 1u);
  EXPECT_EQ(ranking["r"][0]["mac"], "02:00:00:00:00:01");

  const auto tv_alone = h.data(fmt::format(
      "/api/traffic/usage/increments?network_type=wan&start_ms={}&mac=02:00:00:00:00:02", kTen));
  ASSERT_TRUE(tv_alone.is_object());
  ASSERT_EQ(tv_alone["inc"].size(), 1u) << tv_alone.dump();
  EXPECT_EQ(tv_alone["inc"][0], tv_bucket);

  // Two more hours pass before the TV is back at 13:20: its hour stays the one it was counted
  // in, its totals go on from it, and with every device ranked the two replies add up alike.
  tick(kTen + 2 * kHour + 1'000, 5'000);
  tick(kTen + 3 * kHour + 1'000, 6'000);
  // The TV comes back with an address at 13:20. Its first tick reads a counter of 0 and the next
  // reads 700.
  h.add_device(kTv, Ipv4Address{10, 0, 0, 2});
  tick(kTen + 3 * kHour + 20 * 60'000, 6'000, 0);
  tick(kTen + 3 * kHour + 20 * 60'000 + 1'000, 6'000, 700);
  h.clock->set(static_cast<std::int64_t>(kTen + 3 * kHour + 30 * 60'000));
  // Its live total carries on from the restored 787'777 bytes.
  EXPECT_EQ(get_device(*h.manager, kTv)->bytes.wan_rx, 787'777u + 700);

  const auto tv_back = h.data(fmt::format(
      "/api/traffic/usage/increments?network_type=wan&start_ms={}&mac=02:00:00:00:00:02", kTen));
  ASSERT_TRUE(tv_back.is_object());
  // The TV now shows its 10:05 bucket unchanged and a 13:00 bucket of 700 bytes. The PC's counter
  // reached 6'000, so all WAN receive bytes from 10:00 total 787'777 + 700 + 6'000.
  ASSERT_EQ(tv_back["inc"].size(), 2u) << tv_back.dump();
  EXPECT_EQ(tv_back["inc"][0], tv_bucket) << "its hour once, as it was counted";
  EXPECT_EQ(tv_back["inc"][1]["start"], kTen + 3 * kHour);
  EXPECT_EQ(tv_back["inc"][1]["w_rx_b"], 700u) << "its hour since it is back";
  const auto all =
      h.data(fmt::format("/api/traffic/usage/increments?network_type=wan&start_ms={}", kTen));
  const auto ranked = h.data(fmt::format("/api/traffic/usage/ranking?start_ms={}", kTen));
  ASSERT_TRUE(all.is_object());
  ASSERT_TRUE(ranked.is_object());
  EXPECT_EQ(all["t_rx_b"], 787'777u + 700 + 6'000);
  EXPECT_EQ(ranked["t_rx_b"], all["t_rx_b"]) << "the two replies agree";
  ASSERT_EQ(ranked["r"].size(), 2u);
  EXPECT_EQ(ranked["r"][0]["mac"], "02:00:00:00:00:02");
  EXPECT_EQ(ranked["r"][0]["rx_b"], 787'777u + 700);
}

// --- GET /api/traffic/usage/ranking -----------------------------------------------------------

TEST(UsageRankingApi, RanksKnownDevicesWithAnAddressByTheirBytes) {
  History h;
  h.add_device(kPc, Ipv4Address{192, 168, 1, 10}, "pc");
  h.add_device(kTv, Ipv4Address{192, 168, 1, 20});
  h.bindings->names[kTv] = "tv";
  h.add_device(kStranger, std::nullopt);
  // The PC has 200 WAN rx and 100 LAN tx bytes; the TV has 100 WAN rx. The addressless device and
  // a MAC that is no device at all have bytes too, but neither is ranked.
  h.record(kPc, hour_record(kTen - 2 * kHour, 0, 200, 100));
  h.record(kTv, hour_record(kTen - 2 * kHour, 0, 100));
  h.record(kStranger, hour_record(kTen - 2 * kHour, 0, 5000));  // no address: not ranked
  h.record(MacAddress{0x02, 0, 0, 0, 0, 0x44}, hour_record(kTen - kHour, 0, 900));  // unknown

  // Shares come from t_b 400: the PC's 300 is 75.0 and the TV's 100 is 25.0. The PC's host comes
  // from its device name and the TV's from the bindings.
  const auto reply = h.call("GET", fmt::format("/api/traffic/usage/ranking?network_type=all"
                                               "&start_ms={}&end_ms={}",
                                               kMidnight, kTen));
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.content_type, "application/json");
  EXPECT_EQ(reply.body,
            fmt::format(R"({{"status":"success","data":{{"start":{},"end":{},"net":"all",)"
                        R"("t_b":400,"t_rx_b":300,"t_tx_b":100,"cnt":2,"r":[)"
                        R"({{"mac":"02:00:00:00:00:01","host":"pc","ip4":"192.168.1.10",)"
                        R"("t_b":300,"rx_b":200,"tx_b":100,"pct":75.0,"r":1}},)"
                        R"({{"mac":"02:00:00:00:00:02","host":"tv","ip4":"192.168.1.20",)"
                        R"("t_b":100,"rx_b":100,"tx_b":0,"pct":25.0,"r":2}}]}},"message":null}})",
                        kMidnight, kTen));
}

TEST(UsageRankingApi, WindowsNetworkTypesAndErrors) {
  History h;
  h.add_device(kPc, Ipv4Address{10, 0, 0, 1});
  h.add_device(kTv, Ipv4Address{10, 0, 0, 2});
  // The PC has a record at 07:00 with 100 WAN rx and 1 LAN tx. The TV has 40 WAN rx and 2 LAN rx
  // in the hour in progress, with no rate samples.
  h.record(kPc, hour_record(kTen - 3 * kHour, 0, 100, 1));
  h.accumulate(kTv, hour_so_far({}, 40, 2));

  struct Row {
    const char* name;
    std::string query;
    std::string net;
    std::vector<std::pair<std::string, std::uint64_t>> ranked;  // mac, t_b
  };
  // Unlike the increments, the ranking defaults to the WAN network, and ranks run from 1 by
  // descending bytes. A window starting a millisecond before kNow still counts the TV's whole
  // hour. One ending at 10:00 counts only the PC's record, and an empty window gives cnt 0 and t_b
  // 0.
  const std::vector<Row> rows = {
      {"default network is wan, default window a year to now",
       "",
       "wan",
       {{"02:00:00:00:00:01", 100}, {"02:00:00:00:00:02", 40}}},
      {"LAN in capitals",
       "?network_type=LAN",
       "lan",
       {{"02:00:00:00:00:02", 2}, {"02:00:00:00:00:01", 1}}},
      {"a window inside the hour in progress counts that hour whole",
       fmt::format("?start_ms={}", kNow - 1),
       "wan",
       {{"02:00:00:00:00:02", 40}}},
      {"a window before the hour in progress counts records only",
       fmt::format("?start_ms=0&end_ms={}", kTen),
       "wan",
       {{"02:00:00:00:00:01", 100}}},
      {"a window with nothing in it", "?start_ms=1&end_ms=2", "wan", {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto data = h.data("/api/traffic/usage/ranking" + row.query);
    ASSERT_TRUE(data.is_object());
    EXPECT_EQ(data["net"], row.net);
    EXPECT_EQ(data["cnt"], row.ranked.size());
    ASSERT_EQ(data["r"].size(), row.ranked.size());
    std::uint64_t total = 0;
    for (std::size_t i = 0; i < row.ranked.size(); ++i) {
      EXPECT_EQ(data["r"][i]["mac"], row.ranked[i].first);
      EXPECT_EQ(data["r"][i]["t_b"], row.ranked[i].second);
      EXPECT_EQ(data["r"][i]["r"], i + 1);
      total += row.ranked[i].second;
    }
    EXPECT_EQ(data["t_b"], total);
  }

  struct Bad {
    const char* name;
    std::string query;
    std::string message;
  };
  // The network type is checked before the range: the second row breaks both rules and gets the
  // network message.
  const std::vector<Bad> bad = {
      {"empty network type",
       "?network_type=", "Invalid network_type: must be 'wan', 'lan', or 'all'"},
      {"unknown network type", "?network_type=wans&start_ms=5&end_ms=5",
       "Invalid network_type: must be 'wan', 'lan', or 'all'"},
      {"equal bounds", "?start_ms=5&end_ms=5",
       "Invalid time range: start_ms must be less than end_ms"},
      {"start in the future", fmt::format("?start_ms={}", kNow + 1),
       "Invalid time range: start_ms must be less than end_ms"},
  };
  for (const auto& row : bad) {
    SCOPED_TRACE(row.name);
    const auto reply = h.call("GET", "/api/traffic/usage/ranking" + row.query);
    EXPECT_EQ(reply.status, 400);
    EXPECT_EQ(reply.body, error_body(row.message));
  }
}

// An hour in progress whose hour is over (its device away, or the tick that closes it not come
// yet) is no part of the current hour in the ranking either: the ranking and the increments
// count the same hour in progress.
TEST(UsageRankingApi, CountsTheHourInProgressAsTheIncrementsDo) {
  History h;
  h.add_device(kPc, Ipv4Address{10, 0, 0, 1});
  h.add_device(kTv, Ipv4Address{10, 0, 0, 2});
  h.accumulate(kPc, hour_so_far({100}, 30));
  // The TV's hour ended at 09:59:59, so from a 10:00 start neither reply counts its 787'777 bytes,
  // and both show only the PC's 30.
  auto last_hour = new_device_stats_accumulator(kTen - 50 * 60'000);
  last_hour.ts_end_ms = kTen - 1'000;
  last_hour.bytes = {.wan_rx = 787'777};
  last_hour.is_first_sample = false;
  h.accumulate(kTv, last_hour);

  const auto ranking = h.data(fmt::format("/api/traffic/usage/ranking?start_ms={}", kTen));
  const auto increments =
      h.data(fmt::format("/api/traffic/usage/increments?network_type=wan&start_ms={}", kTen));
  ASSERT_TRUE(ranking.is_object());
  ASSERT_TRUE(increments.is_object());
  ASSERT_EQ(increments["inc"].size(), 1u) << increments.dump();
  EXPECT_EQ(ranking["t_rx_b"], increments["inc"][0]["w_rx_b"]) << ranking.dump();
  ASSERT_EQ(ranking["r"].size(), 1u) << ranking.dump();
  EXPECT_EQ(ranking["r"][0]["mac"], "02:00:00:00:00:01");
  EXPECT_EQ(ranking["r"][0]["rx_b"], 30u);
}

TEST(UsageRanking, ZeroTotalsStillRankAndTiesKeepMacOrder) {
  // Every total is zero. The identity lambda gives each MAC an address, so all three are ranked.
  const std::map<MacAddress, LanWanCounters> totals = {{kTv, {}}, {kPc, {}}, {kStranger, {}}};
  const auto ranking = rank_usage(totals, NetworkType::all, [](const MacAddress&) {
    return std::optional<RankedIdentity>(RankedIdentity{"", "10.0.0.1"});
  });
  ASSERT_EQ(ranking.rows.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    // With a zero grand total each share is 0.0, and the first row is kPc, the lowest MAC.
    EXPECT_EQ(ranking.rows[i].r, i + 1);
    EXPECT_EQ(ranking.rows[i].pct, 0.0);
  }
  EXPECT_EQ(ranking.rows[0].mac, "02:00:00:00:00:01");

  // The PC's LAN rx is the largest 64-bit value and its WAN rx is 10; their sum must stop at that
  // largest value and not wrap.
  const std::map<MacAddress, LanWanCounters> huge = {{kPc, {.lan_rx = kU64Max, .wan_rx = 10}},
                                                     {kTv, {.wan_tx = 5}}};
  const auto saturated = rank_usage(huge, NetworkType::all, [](const MacAddress&) {
    return std::optional<RankedIdentity>(RankedIdentity{"", "10.0.0.1"});
  });
  EXPECT_EQ(saturated.rows[0].t_b, kU64Max) << "sums stop at the largest value, never wrap";
  EXPECT_EQ(saturated.t_b, kU64Max);
}

// --- GET /api/traffic/metrics -----------------------------------------------------------------

// A tick of the traffic cycle at `ts_ms` for one device: every field distinct.
void tick(RealtimeStore& store, std::uint64_t ts_ms, const MacAddress& mac,
          std::uint64_t wan_rx_rate) {
  DeviceTraffic d;
  // Every rate and byte is fixed except wan_rx_rate, so each metric column can be told apart in
  // the expected arrays.
  d.rates = {.lan_rx = 3, .lan_tx = 4, .wan_rx = wan_rx_rate, .wan_tx = 6};
  d.bytes = {.lan_rx = 30, .lan_tx = 40, .wan_rx = 50, .wan_tx = 60};
  d.last_online_ts = 77;
  d.ipv4 = std::array<std::uint8_t, 4>{10, 0, 0, 1};
  // Records one sample at ts_ms, for this device alone.
  store.record_samples(ts_ms, {{mac, d}});
}

TEST(TrafficMetricsApi, ServesTheWindowOfOneDeviceOrTheSumsOfAll) {
  History h;
  // The store holds more than the served 600 s, so samples older than the window are there.
  h.traffic->realtime_store = std::make_shared<RealtimeStore>(3600);
  auto& store = *h.traffic->realtime_store;
  // The served window is [kNow - 600'000, kNow): the sample one millisecond older and the one at
  // kNow are both left out.
  tick(store, kNow - 600'001, kPc, 1);  // a millisecond too old
  tick(store, kNow - 600'000, kPc, 1000);
  tick(store, kNow - 600'000, kTv, 500);
  tick(store, kNow - 1'000, kPc, 2);
  tick(store, kNow, kPc, 9);  // the end is exclusive
  h.serve();

  // Each metrics row is ts, then the rates total rx, total tx, LAN rx, LAN tx, WAN rx and WAN tx,
  // then the bytes in that same order. Totals add WAN and LAN, so the PC's WAN rx rate of 1'000
  // gives 1'003, and its bytes give 80 and 100.
  const std::string first =
      fmt::format("[{},1003,10,3,4,1000,6,80,100,30,40,50,60]", kNow - 600'000);
  const std::string last = fmt::format("[{},5,10,3,4,2,6,80,100,30,40,50,60]", kNow - 1'000);
  // The PC and TV samples at the same time add column by column: 1'003 + 503 = 1'506. The later
  // time has only the PC, so the all-devices list ends with its row.
  const std::string summed =
      fmt::format("[{},1506,20,6,8,1500,12,160,200,60,80,100,120]", kNow - 600'000);
  struct Row {
    const char* name;
    std::string query;
    std::string mac;
    std::string metrics;
  };
  // ALL, an empty value and no mac all select every device. A MAC in capitals is echoed in lower
  // case and, being unknown here, has no rows.
  const std::vector<Row> rows = {
      {"no mac: all devices", "", "all", summed + "," + last},
      {"ALL", "?mac=ALL", "all", summed + "," + last},
      {"empty", "?mac=", "all", summed + "," + last},
      {"one device in capitals", "?mac=02:00:00:00:00:0A", "02:00:00:00:00:0a", ""},
      {"one device", "?mac=02:00:00:00:00:01", "02:00:00:00:00:01", first + "," + last},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto reply = h.call("GET", "/api/traffic/metrics" + row.query);
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body,
              fmt::format(R"({{"status":"success","data":{{"retention_seconds":600,"mac":"{}",)"
                          R"("metrics":[{}]}},"message":null}})",
                          row.mac, row.metrics));
  }
  // White space alone selects all devices too (a request line cannot carry it raw).
  const auto blank = handle_get_traffic_metrics(
      HttpRequest{"GET", "/api/traffic/metrics", {{"mac", " \t"}}, std::nullopt}, *h.traffic);
  ASSERT_TRUE(blank.has_value());
  EXPECT_NE(blank->body.find(R"("mac":"all")"), std::string::npos);

  // A MAC of two groups is refused with the nested parse message.
  const auto bad = h.call("GET", "/api/traffic/metrics?mac=aa:bb");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body, error_body("Invalid MAC: Invalid MAC address format: aa:bb"));
}

}  // namespace
}  // namespace mp::traffic_history_api_test

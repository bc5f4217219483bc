/*
 * Tests the figures behind the hourly traffic history. push_metric_sample adds samples to a
 * MetricStats and keeps min and max current; finalize_metric_stats then fills avg and the
 * percentiles at percentile_index positions. The copying form keeps push order, while the in-place
 * form may reorder the samples. A DeviceStatsAccumulator takes cumulative device counters each
 * tick and holds a byte baseline, so the hour's bytes are the difference. close_accumulator_hour
 * turns the accumulator into an HourlyRecord.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <tuple>

#include "modules/traffic/stores/device_stats.hpp"
#include "modules/traffic/stores/metric_stats.hpp"

namespace mp {
namespace {

constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

// Indexes point into the sorted samples, and every row matches floor((n - 1) * p): for n = 20 and
// p = 0.95 that is floor(18.05) = 18. The pairs 10/11, 20/21 and 100/101 sit where an index steps.
TEST(MetricStats, PercentileIndexes) {
  struct Row {
    std::size_t n;
    std::size_t p90, p95, p99;
  };
  const Row rows[] = {{1, 0, 0, 0},      {2, 0, 0, 0},      {10, 8, 8, 8},
                      {11, 9, 9, 9},     {20, 17, 18, 18},  {21, 18, 19, 19},
                      {100, 89, 94, 98}, {101, 90, 95, 99}, {3600, 3239, 3419, 3563}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.n);
    EXPECT_EQ(percentile_index(row.n, 0.9), row.p90);
    EXPECT_EQ(percentile_index(row.n, 0.95), row.p95);
    EXPECT_EQ(percentile_index(row.n, 0.99), row.p99);
  }
}

TEST(MetricStats, Finalize) {
  struct Row {
    const char* name;
    std::vector<std::uint64_t> pushed;
    MetricStats expected;  // samples included
  };
  std::vector<std::uint64_t> descending;
  for (std::uint64_t v = 100; v >= 1; --v) descending.push_back(v);
  // Fields run samples, avg, max, min, p90, p95, p99. The average truncates: 1 to 100 sums to
  // 5050, giving 50. With no samples min reads 0, not the kU64Max a fresh MetricStats holds.
  // kU64Max plus 3 wraps to 2, so the last average is 1.
  const Row rows[] = {
      {"no samples: everything zero", {}, {{}, 0, 0, 0, 0, 0, 0}},
      {"two samples", {20, 10}, {{20, 10}, 15, 20, 10, 10, 10, 10}},
      {"hundred descending keeps push order", descending, {descending, 50, 100, 1, 90, 95, 99}},
      {"sum wraps at 2^64", {kU64Max, 3}, {{kU64Max, 3}, 1, kU64Max, 3, 3, 3, 3}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    MetricStats stats;
    for (auto v : row.pushed) push_metric_sample(stats, v);
    finalize_metric_stats(stats);
    EXPECT_EQ(stats, row.expected);
  }
}

// The percentiles are picked by selection, not by a sort: they must still be the values a full
// sort puts at their indexes, whatever the order, duplicates or length of the samples, and the
// in-place form must give the same six figures as the copying one.
TEST(MetricStats, PercentilesAreThoseOfTheSortedSamples) {
  struct Row {
    const char* name;
    std::vector<std::uint64_t> samples;
  };
  std::vector<Row> rows = {{"one sample", {42}},
                           {"two, descending", {9, 3}},
                           {"three equal", {5, 5, 5}},
                           {"eleven: all three indexes equal", {}},
                           {"twenty-one: p95 and p99 share an index", {}},
                           {"a full hour of a busy link", {}},
                           {"a full hour with few distinct values", {}},
                           {"ascending then one huge burst", {}}};
  // A fixed seed gives the same samples on every run, and the small moduli make many duplicates.
  // The last row appends 30 maximum values to 1000 ascending ones, so 99 percent of the 1030
  // positions reaches into the burst and 95 percent does not.
  std::uint64_t state = 0x9e3779b97f4a7c15ull;
  const auto next = [&state] {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    return state >> 11;
  };
  for (int i = 0; i < 11; ++i) rows[3].samples.push_back(next() % 50);
  for (int i = 0; i < 21; ++i) rows[4].samples.push_back(next() % 7);
  for (int i = 0; i < 3600; ++i) rows[5].samples.push_back(next() % 125'000'000);
  for (int i = 0; i < 3600; ++i) rows[6].samples.push_back(next() % 4);
  for (std::uint64_t i = 0; i < 1000; ++i) rows[7].samples.push_back(i);
  rows[7].samples.insert(rows[7].samples.end(), 30, kU64Max);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto sorted = row.samples;
    std::sort(sorted.begin(), sorted.end());
    const auto n = sorted.size();
    MetricStats copying;
    for (auto v : row.samples) push_metric_sample(copying, v);
    // Copied before either is finalized, so both forms start from the same pushed samples.
    MetricStats in_place = copying;
    finalize_metric_stats(copying);
    finalize_metric_stats_in_place(in_place);
    EXPECT_EQ(copying.p90, sorted[percentile_index(n, 0.9)]);
    EXPECT_EQ(copying.p95, sorted[percentile_index(n, 0.95)]);
    EXPECT_EQ(copying.p99, sorted[percentile_index(n, 0.99)]);
    EXPECT_EQ(copying.samples, row.samples) << "push order kept";
    EXPECT_EQ(
        std::tie(in_place.avg, in_place.max, in_place.min, in_place.p90, in_place.p95,
                 in_place.p99),
        std::tie(copying.avg, copying.max, copying.min, copying.p90, copying.p95, copying.p99));
    // The in-place form may leave samples in any order, so both sides are sorted before comparing.
    std::sort(in_place.samples.begin(), in_place.samples.end());
    EXPECT_EQ(in_place.samples, sorted) << "reordered, none lost";
  }
}

// min starts at the largest value, so the first push always replaces it.
TEST(MetricStats, PushKeepsMinAndMaxLive) {
  MetricStats stats;
  EXPECT_EQ(stats.min, kU64Max);
  push_metric_sample(stats, 7);
  EXPECT_EQ(stats.min, 7u);
  EXPECT_EQ(stats.max, 7u);
  push_metric_sample(stats, 3);
  push_metric_sample(stats, 9);
  EXPECT_EQ(stats.min, 3u);
  EXPECT_EQ(stats.max, 9u);
}

// Sets only the cumulative byte totals; rates and the counted part keep their defaults.
DeviceTraffic totals(std::uint64_t wan_rx, std::uint64_t wan_tx, std::uint64_t lan_rx,
                     std::uint64_t lan_tx) {
  DeviceTraffic d;
  d.bytes.wan_rx = wan_rx;
  d.bytes.wan_tx = wan_tx;
  d.bytes.lan_rx = lan_rx;
  d.bytes.lan_tx = lan_tx;
  return d;
}

// hour_bytes is the device total minus bytes_start. A first sample sets the baseline to the total
// less what this tick counted: 5000 - 700 = 4300, leaving 700. A restored hour keeps what it had
// counted before (1500 - 1000 = 500), so the baseline becomes 3000 - 400 - 500 = 2100, giving 900,
// or 0 when the total is smaller, as 200 is. A running hour keeps 1000, giving 2000.
TEST(DeviceStatsAccumulator, BaselinesAndRecalibration) {
  struct Row {
    const char* name;
    bool first_sample;
    bool recalibrate;
    std::uint64_t counted_total;  // wan_rx_bytes held by the accumulator
    std::uint64_t counted_start;  // its baseline
    std::uint64_t device_total;
    std::uint64_t tick_counted;  // the part of device_total this tick's counting added
    std::uint64_t want_start;
    std::uint64_t want_hour_bytes;
  };
  const Row rows[] = {
      {"first tick takes the device total", true, false, 0, 0, 5000, 0, 5000, 0},
      {"first tick keeps what it counted", true, false, 0, 0, 5000, 700, 4300, 700},
      {"restored hour moves its baseline", false, true, 1500, 1000, 3000, 0, 2500, 500},
      {"restored hour takes what its first tick counted", false, true, 1500, 1000, 3000, 400, 2100,
       900},
      {"restored hour on a smaller total", false, true, 1500, 1000, 200, 0, 0, 200},
      {"running hour keeps its baseline", false, false, 1500, 1000, 3000, 400, 1000, 2000},
      {"first sample wins over recalibration", true, true, 1500, 1000, 3000, 0, 3000, 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto acc = new_device_stats_accumulator(1000);
    acc.is_first_sample = row.first_sample;
    acc.needs_recalibration = row.recalibrate;
    acc.bytes.wan_rx = row.counted_total;
    acc.bytes_start.wan_rx = row.counted_start;
    DeviceTraffic device = totals(row.device_total, 0, 0, 0);
    device.counted.wan_rx = row.tick_counted;
    update_device_stats_accumulator(acc, 2000, device);
    EXPECT_EQ(acc.bytes_start.wan_rx, row.want_start);
    EXPECT_EQ(hour_bytes(acc).wan_rx, row.want_hour_bytes);
    EXPECT_FALSE(acc.is_first_sample);
    EXPECT_FALSE(acc.needs_recalibration);
    EXPECT_EQ(acc.ts_start_ms, 1000u);
    EXPECT_EQ(acc.ts_end_ms, 2000u);
  }
}

// An hour that goes on for three hours (the clock behind the history) keeps a bounded list of
// samples, spread over the whole time, with min and max over every one.
TEST(DeviceStatsAccumulator, AnHourGoingOnForHoursKeepsBoundedSamples) {
  // Three hours of one-second ticks push 10800 rising rates. The list stays between 3600 and 7200
  // entries, keeps the first and latest values, and min and max still cover every value pushed.
  constexpr std::uint64_t kStart = 1'765'620'000'000;
  auto acc = new_device_stats_accumulator(kStart);
  acc.is_first_sample = false;
  std::size_t most = 0;
  for (std::uint64_t second = 0; second < 3 * 3600; ++second) {
    DeviceTraffic device = totals(0, 0, 0, 0);
    device.rates.wan_rx = second + 1;
    update_device_stats_accumulator(acc, kStart + second * 1000, device);
    most = std::max(most, acc.wan_rx_rate.samples.size());
  }
  EXPECT_LE(most, 2u * 3600) << "the samples grow with the hour's length";
  EXPECT_GE(acc.wan_rx_rate.samples.size(), 3600u);
  EXPECT_EQ(acc.wan_rx_rate.min, 1u);
  EXPECT_EQ(acc.wan_rx_rate.max, 3u * 3600);
  EXPECT_EQ(acc.wan_rx_rate.samples.front(), 1u);
  EXPECT_GT(acc.wan_rx_rate.samples.back(), 3u * 3600 - 10) << "the latest are kept";
}

TEST(DeviceStatsAccumulator, HourCloseBuildsTheRecord) {
  // A device first seen at 10:00:05 with two ticks, closed at 11:00:00.
  const std::uint64_t t0 = 1'765'620'005'000;
  const std::uint64_t close = 1'765'623'600'000;
  AccumulatorMap accumulators;
  const MacAddress mac{0, 1, 2, 3, 4, 5};

  auto first = totals(1000, 2000, 3000, 4000);
  first.rates.wan_rx = 10;
  first.rates.wan_tx = 1;
  first.rates.lan_rx = 5;
  first.rates.lan_tx = 6;
  first.last_online_ts = 77;
  first.ipv4 = std::array<std::uint8_t, 4>{192, 168, 1, 20};
  record_accumulator_tick(accumulators, mac, t0, first);

  auto second = totals(1600, 2100, 3300, 4000);
  second.rates.wan_rx = 20;
  second.rates.wan_tx = 3;
  second.rates.lan_rx = 7;
  second.rates.lan_tx = 6;
  second.last_online_ts = 0;                                   // keeps 77
  second.ipv4 = std::array<std::uint8_t, 4>{192, 168, 1, 99};  // the first address stays
  auto& acc = record_accumulator_tick(accumulators, mac, close, second);
  EXPECT_EQ(acc.wan_rx_rate.samples, (std::vector<std::uint64_t>{10, 20}));

  const DeviceStatsAccumulator copy = acc;
  const auto record = close_accumulator_hour(acc);
  EXPECT_EQ(copy.wan_rx_rate.avg, 0u) << "a copy is not finalized with the original";

  // Bytes are the second totals less the first, which became the baseline: 1600 - 1000 = 600 and
  // 3300 - 3000 = 300. Rates list avg, max, min, p90, p95, p99; {10, 20} gives 15, 20, 10, and
  // each percentile takes index 0, the smaller. ts_start_ms is the first tick.
  HourlyRecord expected;
  expected.ts_start_ms = t0;
  expected.ts_end_ms = close;
  expected.wan_rx_rate = {15, 20, 10, 10, 10, 10};
  expected.wan_tx_rate = {2, 3, 1, 1, 1, 1};
  expected.wan_rx_bytes = 600;
  expected.wan_tx_bytes = 100;
  expected.lan_rx_rate = {6, 7, 5, 5, 5, 5};
  expected.lan_tx_rate = {6, 6, 6, 6, 6, 6};
  expected.lan_rx_bytes = 300;
  expected.lan_tx_bytes = 0;
  expected.last_online_ts = 77;
  // The address is packed with its first octet in the top byte.
  expected.ipv4 = (192ull << 24) | (168ull << 16) | (1ull << 8) | 20ull;
  EXPECT_EQ(record, expected);
}

}  // namespace
}  // namespace mp

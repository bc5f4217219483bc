#include "modules/traffic/stores/device_stats.hpp"

#include <algorithm>

#include "modules/traffic/cycle/tick_periods.hpp"

namespace mp {
namespace {

RateSummary summary_of(const MetricStats& s) {
  return RateSummary{s.avg, s.max, s.min, s.p90, s.p95, s.p99};
}

// An hour keeps one sample per second. One that goes on past its clock hour (the clock behind
// the history) keeps at most two hours' worth: a full list drops every other sample, so that its
// memory and its checkpoint stay bounded however long it goes on.
constexpr std::size_t kMaxHourSamples = 2 * 3600;

void push_hour_sample(MetricStats& stats, std::uint64_t value) {
  auto& samples = stats.samples;
  if (samples.size() >= kMaxHourSamples) {
    std::size_t kept = 0;
    for (std::size_t i = 0; i < samples.size(); i += 2) samples[kept++] = samples[i];
    samples.resize(kept);
  }
  push_metric_sample(stats, value);
}

}  // namespace

DeviceStatsAccumulator new_device_stats_accumulator(std::uint64_t now_ms) {
  DeviceStatsAccumulator acc;
  acc.ts_start_ms = now_ms;
  acc.ts_end_ms = now_ms;
  // Room for one sample per second up to the tick that closes the hour: the lists then never
  // move while they grow, and end the hour at their exact size instead of the next power of two.
  constexpr std::uint64_t kHourMs = 3'600'000;
  const std::uint64_t left_ms = kHourMs - now_ms % kHourMs;
  const auto ticks = static_cast<std::size_t>((left_ms + 999) / 1000 + 1);
  for (MetricStats* stats :
       {&acc.wan_rx_rate, &acc.wan_tx_rate, &acc.lan_rx_rate, &acc.lan_tx_rate}) {
    stats->samples.reserve(ticks);
  }
  return acc;
}

void update_device_stats_accumulator(DeviceStatsAccumulator& acc, std::uint64_t now_ms,
                                     const DeviceTraffic& d) {
  // A clock stepped back (or set behind the hour a checkpoint resumed) leaves the hour's end
  // where it was: the hour goes on until the clock is past it, and no record ends before it
  // starts.
  acc.ts_end_ms = std::max(acc.ts_end_ms, now_ms);
  // Every byte added to the totals goes into the hour it was counted in: the baselines are the
  // totals before this tick's counting, so that a device's hours always sum to its totals and a
  // restart, which rebuilds the totals from the hours, never lowers them.
  const LanWanCounters before_tick = saturating_sub(d.bytes, d.counted);
  if (acc.is_first_sample) {
    acc.bytes_start = before_tick;
  } else if (acc.needs_recalibration) {
    acc.bytes_start = saturating_sub(before_tick, hour_bytes(acc));
  }
  acc.is_first_sample = false;
  acc.needs_recalibration = false;

  push_hour_sample(acc.wan_rx_rate, d.rates.wan_rx);
  push_hour_sample(acc.wan_tx_rate, d.rates.wan_tx);
  push_hour_sample(acc.lan_rx_rate, d.rates.lan_rx);
  push_hour_sample(acc.lan_tx_rate, d.rates.lan_tx);

  acc.bytes = d.bytes;
  if (d.last_online_ts != 0) acc.last_online_ts = d.last_online_ts;
  if (!acc.ipv4) acc.ipv4 = d.ipv4;
}

DeviceStatsAccumulator& record_accumulator_tick(AccumulatorMap& accumulators, const MacAddress& mac,
                                                std::uint64_t now_ms, const DeviceTraffic& device) {
  auto it = accumulators.find(mac);
  if (it == accumulators.end()) {
    it = accumulators.emplace(mac, new_device_stats_accumulator(now_ms)).first;
  }
  update_device_stats_accumulator(it->second, now_ms, device);
  return it->second;
}

LanWanCounters hour_bytes(const DeviceStatsAccumulator& acc) {
  return saturating_sub(acc.bytes, acc.bytes_start);
}

DeviceStatsAccumulator next_hour_accumulator(const DeviceStatsAccumulator& closed) {
  DeviceStatsAccumulator next = new_device_stats_accumulator(closed.ts_end_ms);
  next.bytes_start = closed.bytes;
  next.bytes = closed.bytes;
  next.is_first_sample = false;
  return next;
}

HourlyRecord close_accumulator_hour(DeviceStatsAccumulator& acc) {
  finalize_metric_stats(acc.wan_rx_rate);
  finalize_metric_stats(acc.wan_tx_rate);
  finalize_metric_stats(acc.lan_rx_rate);
  finalize_metric_stats(acc.lan_tx_rate);
  const auto bytes = hour_bytes(acc);
  HourlyRecord r;
  r.ts_start_ms = acc.ts_start_ms;
  r.ts_end_ms = acc.ts_end_ms;
  r.wan_rx_rate = summary_of(acc.wan_rx_rate);
  r.wan_tx_rate = summary_of(acc.wan_tx_rate);
  r.wan_rx_bytes = bytes.wan_rx;
  r.wan_tx_bytes = bytes.wan_tx;
  r.lan_rx_rate = summary_of(acc.lan_rx_rate);
  r.lan_tx_rate = summary_of(acc.lan_tx_rate);
  r.lan_rx_bytes = bytes.lan_rx;
  r.lan_tx_bytes = bytes.lan_tx;
  r.last_online_ts = acc.last_online_ts;
  r.ipv4 = acc.ipv4 ? ipv4_record_word(*acc.ipv4) : 0;
  return r;
}

HourlyRecord close_ended_hour(DeviceStatsAccumulator& acc) {
  acc.ts_end_ms = end_of_hour(acc.ts_end_ms);
  return close_accumulator_hour(acc);
}

}  // namespace mp

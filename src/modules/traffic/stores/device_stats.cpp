#include "modules/traffic/stores/device_stats.hpp"

namespace mp {
namespace {

std::uint64_t saturating_sub(std::uint64_t a, std::uint64_t b) {
  return a >= b ? a - b : 0;
}

RateSummary summary_of(const MetricStats& s) {
  return RateSummary{s.avg, s.max, s.min, s.p90, s.p95, s.p99};
}

}  // namespace

DeviceStatsAccumulator new_device_stats_accumulator(std::uint64_t now_ms) {
  DeviceStatsAccumulator acc;
  acc.ts_start_ms = now_ms;
  acc.ts_end_ms = now_ms;
  return acc;
}

void update_device_stats_accumulator(DeviceStatsAccumulator& acc, std::uint64_t now_ms,
                                     const DeviceTraffic& d) {
  acc.ts_end_ms = now_ms;
  if (acc.is_first_sample) {
    acc.wan_rx_bytes_start = d.wan_rx_bytes;
    acc.wan_tx_bytes_start = d.wan_tx_bytes;
    acc.lan_rx_bytes_start = d.lan_rx_bytes;
    acc.lan_tx_bytes_start = d.lan_tx_bytes;
  } else if (acc.needs_recalibration) {
    const auto counted = hour_bytes(acc);
    acc.wan_rx_bytes_start = saturating_sub(d.wan_rx_bytes, counted.wan_rx_bytes);
    acc.wan_tx_bytes_start = saturating_sub(d.wan_tx_bytes, counted.wan_tx_bytes);
    acc.lan_rx_bytes_start = saturating_sub(d.lan_rx_bytes, counted.lan_rx_bytes);
    acc.lan_tx_bytes_start = saturating_sub(d.lan_tx_bytes, counted.lan_tx_bytes);
  }
  acc.is_first_sample = false;
  acc.needs_recalibration = false;

  push_metric_sample(acc.wan_rx_rate, d.wan_rx_rate);
  push_metric_sample(acc.wan_tx_rate, d.wan_tx_rate);
  push_metric_sample(acc.lan_rx_rate, d.lan_rx_rate);
  push_metric_sample(acc.lan_tx_rate, d.lan_tx_rate);

  acc.wan_rx_bytes = d.wan_rx_bytes;
  acc.wan_tx_bytes = d.wan_tx_bytes;
  acc.lan_rx_bytes = d.lan_rx_bytes;
  acc.lan_tx_bytes = d.lan_tx_bytes;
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

HourBytes hour_bytes(const DeviceStatsAccumulator& acc) {
  return HourBytes{saturating_sub(acc.wan_rx_bytes, acc.wan_rx_bytes_start),
                   saturating_sub(acc.wan_tx_bytes, acc.wan_tx_bytes_start),
                   saturating_sub(acc.lan_rx_bytes, acc.lan_rx_bytes_start),
                   saturating_sub(acc.lan_tx_bytes, acc.lan_tx_bytes_start)};
}

DeviceStatsAccumulator clone_device_stats_accumulator(const DeviceStatsAccumulator& acc) {
  return acc;  // every member is a value; the vectors copy element by element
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
  r.wan_rx_bytes = bytes.wan_rx_bytes;
  r.wan_tx_bytes = bytes.wan_tx_bytes;
  r.lan_rx_rate = summary_of(acc.lan_rx_rate);
  r.lan_tx_rate = summary_of(acc.lan_tx_rate);
  r.lan_rx_bytes = bytes.lan_rx_bytes;
  r.lan_tx_bytes = bytes.lan_tx_bytes;
  r.last_online_ts = acc.last_online_ts;
  r.ipv4 = acc.ipv4 ? ipv4_record_word(*acc.ipv4) : 0;
  return r;
}

}  // namespace mp

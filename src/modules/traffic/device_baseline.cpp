#include "modules/traffic/device_baseline.hpp"

#include <algorithm>

#include "modules/traffic/cycle/traffic_arithmetic.hpp"

namespace mp {
namespace {

void add_bytes(DeviceBaseline& sums, std::uint64_t wan_rx, std::uint64_t wan_tx,
               std::uint64_t lan_rx, std::uint64_t lan_tx) {
  sums.wan_rx_bytes = saturating_add(sums.wan_rx_bytes, wan_rx);
  sums.wan_tx_bytes = saturating_add(sums.wan_tx_bytes, wan_tx);
  sums.lan_rx_bytes = saturating_add(sums.lan_rx_bytes, lan_rx);
  sums.lan_tx_bytes = saturating_add(sums.lan_tx_bytes, lan_tx);
}

}  // namespace

std::map<MacAddress, DeviceBaseline> compute_device_baselines(
    const std::map<MacAddress, LongTermRing>& rings, const AccumulatorMap& accumulators) {
  std::map<MacAddress, DeviceBaseline> baselines;
  for (const auto& [mac, ring] : rings) {
    DeviceBaseline sums;
    for (const auto& [key, record] : ring.slots) {
      if (record.ts_start_ms == 0) continue;
      add_bytes(sums, record.wan_rx_bytes, record.wan_tx_bytes, record.lan_rx_bytes,
                record.lan_tx_bytes);
      if (record.ts_end_ms > sums.last_sample_ms) {
        sums.last_sample_ms = record.ts_end_ms;
        sums.last_online_ts = record.last_online_ts;
      }
    }
    if (sums.last_sample_ms != 0) baselines[mac] = sums;
  }
  for (const auto& [mac, acc] : accumulators) {
    DeviceBaseline sums;
    if (auto it = baselines.find(mac); it != baselines.end()) sums = it->second;
    const HourBytes hour = hour_bytes(acc);
    add_bytes(sums, hour.wan_rx_bytes, hour.wan_tx_bytes, hour.lan_rx_bytes, hour.lan_tx_bytes);
    sums.last_sample_ms = std::max(acc.ts_start_ms, acc.ts_end_ms);
    sums.last_online_ts = acc.last_online_ts;
    baselines[mac] = sums;
  }
  return baselines;
}

}  // namespace mp

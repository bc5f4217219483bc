/*
 * Builds each device's start-up totals from stored history. First the used slots of each ring are
 * summed. Then each hour-in-progress accumulator is added onto its ring's sum, or starts a sum of
 * its own when the device has no ring.
 */
#include "modules/traffic/device_baseline.hpp"

#include <algorithm>

namespace mp {

std::map<MacAddress, DeviceBaseline> compute_device_baselines(
    const std::map<MacAddress, LongTermRing>& rings, const AccumulatorMap& accumulators) {
  std::map<MacAddress, DeviceBaseline> baselines;
  for (const auto& [mac, ring] : rings) {
    DeviceBaseline sums;
    for (const auto& [key, record] : ring.slots) {
      if (record.ts_start_ms == 0) continue;
      sums.bytes = saturating_add(sums.bytes, hour_bytes_of(record));
      if (record.ts_end_ms > sums.last_sample_ms) {
        sums.last_sample_ms = record.ts_end_ms;
        sums.last_online_ts = record.last_online_ts;
      }
    }
    // A ring whose slots were all unused gives no baseline.
    if (sums.last_sample_ms != 0) baselines[mac] = sums;
  }
  for (const auto& [mac, acc] : accumulators) {
    DeviceBaseline sums;
    if (auto it = baselines.find(mac); it != baselines.end()) sums = it->second;
    sums.bytes = saturating_add(sums.bytes, hour_bytes(acc));
    // The later of the accumulator's start and end becomes the sample time.
    sums.last_sample_ms = std::max(acc.ts_start_ms, acc.ts_end_ms);
    sums.last_online_ts = acc.last_online_ts;
    baselines[mac] = sums;
  }
  return baselines;
}

}  // namespace mp

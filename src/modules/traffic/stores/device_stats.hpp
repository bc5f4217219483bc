#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>

#include "modules/traffic/stores/device_traffic.hpp"
#include "modules/traffic/stores/hourly_record.hpp"
#include "modules/traffic/stores/metric_stats.hpp"
#include "utils/mac.hpp"

namespace mp {

// The hour in progress of one device (accumulator.json holds one per device).
struct DeviceStatsAccumulator {
  std::uint64_t ts_start_ms = 0;
  std::uint64_t ts_end_ms = 0;
  MetricStats wan_rx_rate;
  MetricStats wan_tx_rate;
  MetricStats lan_rx_rate;
  MetricStats lan_tx_rate;
  LanWanCounters bytes_start;  // baselines: device totals at the start of the hour
  LanWanCounters bytes;        // device totals at the latest tick
  std::uint64_t last_online_ts = 0;
  std::optional<std::array<std::uint8_t, 4>> ipv4;  // first address seen in the hour
  bool is_first_sample = true;
  // Set on accumulators restored at start-up: the baselines move to the new device totals
  // while the bytes already counted are kept.
  bool needs_recalibration = false;

  bool operator==(const DeviceStatsAccumulator&) const = default;
};

using AccumulatorMap = std::map<MacAddress, DeviceStatsAccumulator>;

// A fresh accumulator created by the tick at `now_ms`.
DeviceStatsAccumulator new_device_stats_accumulator(std::uint64_t now_ms);

// One tick of one device: baselines on the first tick (or recalibration), taken before the
// bytes this tick counted, the four rate samples, the totals, last_online_ts and the first IPv4
// of the hour. The hour's end moves to `now_ms`, never back.
void update_device_stats_accumulator(DeviceStatsAccumulator& acc, std::uint64_t now_ms,
                                     const DeviceTraffic& device);

// Creates the device's accumulator when missing, then updates it (the caller holds the map's
// lock). Returns the accumulator.
DeviceStatsAccumulator& record_accumulator_tick(AccumulatorMap& accumulators, const MacAddress& mac,
                                                std::uint64_t now_ms, const DeviceTraffic& device);

// The bytes of the hour so far per direction (total - baseline, 0 when below).
LanWanCounters hour_bytes(const DeviceStatsAccumulator& acc);

// Closes the hour: finalizes the four statistics in place and builds the hour's record.
HourlyRecord close_accumulator_hour(DeviceStatsAccumulator& acc);

// Closes an hour that no tick of a later hour closed (its device away, the daemon stopped): it
// ends where its clock hour ends, so its record keeps a slot of its own and never takes the one of
// the hour before.
HourlyRecord close_ended_hour(DeviceStatsAccumulator& acc);

// The hour after a closed one: it starts where the closed one ended, at its last tick and its
// byte totals, so the next tick counts every byte since then (none falls between two hours).
DeviceStatsAccumulator next_hour_accumulator(const DeviceStatsAccumulator& closed);

}  // namespace mp

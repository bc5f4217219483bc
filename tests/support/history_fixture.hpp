#pragma once

#include <cstdint>
#include <map>

#include "modules/traffic/stores/device_stats.hpp"
#include "modules/traffic/stores/hourly_record.hpp"
#include "modules/traffic/stores/long_term_ring.hpp"
#include "utils/mac.hpp"

// Devices, hours and closed-hour records shared by the tests of stored traffic history.
namespace mp::test::history {

inline constexpr MacAddress kPhone{0x02, 0x00, 0x00, 0x00, 0x00, 0x01};
inline constexpr MacAddress kTv{0x02, 0x00, 0x00, 0x00, 0x00, 0x02};
inline constexpr std::uint64_t kHour = 3'600'000;
inline constexpr std::uint64_t kTen = 1'765'706'400'000;   // an hour boundary
inline constexpr std::uint64_t kNow = kTen + 30 * 60'000;  // half an hour later

// A closed hour of `wan_rx` bytes (and one LAN byte sent) ending at `end_ms`.
inline HourlyRecord hour_ending(std::uint64_t end_ms, std::uint64_t wan_rx,
                                std::uint64_t ipv4 = 0) {
  HourlyRecord record;
  record.ts_start_ms = end_ms - kHour;
  record.ts_end_ms = end_ms;
  record.wan_rx_bytes = wan_rx;
  record.lan_tx_bytes = 1;
  record.last_online_ts = end_ms - 5'000;
  record.ipv4 = ipv4;
  return record;
}

// `count` consecutive closed hours, the last ending at kTen, keyed by their slots in a ring of
// full capacity: the oldest received 100 bytes, each next one a byte more.
inline std::map<std::uint64_t, HourlyRecord> hours_up_to_ten(int count) {
  std::map<std::uint64_t, HourlyRecord> slots;
  for (int n = 0; n < count; ++n) {
    const std::uint64_t end = kTen - static_cast<std::uint64_t>(count - 1 - n) * kHour;
    slots[ring_slot_key(end, kLongTermCapacity)] = hour_ending(end, 100 + n);
  }
  return slots;
}

// An hour in progress that started at `start_ms` and has counted `wan_rx` bytes so far, last
// sampled a minute before kNow.
inline DeviceStatsAccumulator hour_in_progress(std::uint64_t start_ms, std::uint64_t wan_rx) {
  DeviceStatsAccumulator acc = new_device_stats_accumulator(start_ms);
  acc.ts_end_ms = kNow - 60'000;
  acc.bytes_start.wan_rx = 1'000;
  acc.bytes.wan_rx = 1'000 + wan_rx;
  acc.is_first_sample = false;
  acc.last_online_ts = kNow - 61'000;
  return acc;
}

}  // namespace mp::test::history

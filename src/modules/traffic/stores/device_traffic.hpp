#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "utils/lan_wan_counters.hpp"

namespace mp {

// What the real-time window and the hourly accumulator take from a device each tick: its
// running totals and last-second rates after the traffic cycle updated them.
struct DeviceTraffic {
  LanWanCounters bytes;
  LanWanCounters rates;
  LanWanCounters counted;  // the part of `bytes` that this tick's counting added
  std::uint64_t last_online_ts = 0;
  std::optional<std::array<std::uint8_t, 4>> ipv4;  // a.b.c.d in order
};

}  // namespace mp

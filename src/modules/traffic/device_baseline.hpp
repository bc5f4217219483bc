#pragma once

#include <cstdint>
#include <map>

#include "modules/traffic/stores/device_stats.hpp"
#include "modules/traffic/stores/long_term_ring.hpp"
#include "utils/mac.hpp"

namespace mp {

// A device's totals as the stored history gives them at start-up.
struct DeviceBaseline {
  std::uint64_t last_sample_ms = 0;
  LanWanCounters bytes;
  std::uint64_t last_online_ts = 0;
  // False for history taken in after start-up (a ring file read again later), whose device may
  // never have been away.
  bool from_start_up = true;

  bool operator==(const DeviceBaseline&) const = default;
};

// Per device: the saturating sums of its hourly records (records never used are left out; the
// newest end gives the sample time and the last-online time, the first on a tie), plus the
// bytes of its hour in progress, whose times then replace the ring's.
std::map<MacAddress, DeviceBaseline> compute_device_baselines(
    const std::map<MacAddress, LongTermRing>& rings, const AccumulatorMap& accumulators);

}  // namespace mp

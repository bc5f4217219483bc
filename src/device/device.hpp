#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "utils/ip_address.hpp"
#include "utils/lan_wan_counters.hpp"
#include "utils/mac.hpp"

namespace mp {

// One LAN device. Times are ms since the Unix epoch; rates are bytes per second.
struct Device {
  MacAddress mac{};
  std::optional<Ipv4Address> current_ipv4;
  std::vector<Ipv4Address> ipv4_history;  // former addresses, oldest first, no repeats
  std::vector<Ipv6Address> ipv6_addresses;
  std::vector<Ipv6Address> ipv6_history;  // addresses that left `ipv6_addresses`, no repeats
  std::string hostname;
  std::uint64_t wan_rx_rate_limit = 0;  // the scheduled WAN limits in force
  std::uint64_t wan_tx_rate_limit = 0;
  LanWanCounters bytes;       // running totals, saturating
  LanWanCounters rates;       // over the last sampling interval
  LanWanCounters prev_bytes;  // the totals at the last sample, for the next rates
  // What the latest traffic cycle's counting added to `bytes`: the part of the totals that the
  // hour in progress must take even when this cycle starts it.
  LanWanCounters counted;
  std::uint64_t last_online_ts = 0;  // 0 = never seen with an IPv4 address
  std::uint64_t last_sample_ms = 0;  // 0 = never sampled

  bool operator==(const Device&) const = default;
};

// One neighbour found in the kernel's neighbour tables.
struct NeighborDevice {
  MacAddress mac{};
  std::optional<Ipv4Address> ipv4;  // only when it lies in a local subnet
  std::vector<Ipv6Address> ipv6;    // in line order

  bool operator==(const NeighborDevice&) const = default;
};

}  // namespace mp

#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "utils/ip_address.hpp"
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
  std::uint64_t lan_rx_bytes = 0;
  std::uint64_t lan_tx_bytes = 0;
  std::uint64_t lan_rx_rate = 0;
  std::uint64_t lan_tx_rate = 0;
  std::uint64_t wan_rx_bytes = 0;
  std::uint64_t wan_tx_bytes = 0;
  std::uint64_t wan_rx_rate = 0;
  std::uint64_t wan_tx_rate = 0;
  std::uint64_t prev_lan_rx_bytes = 0;
  std::uint64_t prev_lan_tx_bytes = 0;
  std::uint64_t prev_wan_rx_bytes = 0;
  std::uint64_t prev_wan_tx_bytes = 0;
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

#pragma once

#include <cstdint>
#include <map>
#include <memory>

#include "utils/guarded.hpp"
#include "utils/ip_address.hpp"
#include "utils/mac.hpp"

namespace mp {

// The counts of one cycle, over the whole listing. `tcp` = `tcp_est` + `tcp_tw` + `tcp_cw`,
// `total` = `tcp` + `udp`. 32-bit like the router's own figures: a table never holds 2^32.
struct GlobalConnectionStats {
  std::uint32_t total = 0;
  std::uint32_t tcp = 0;
  std::uint32_t udp = 0;
  std::uint32_t tcp_est = 0;
  std::uint32_t tcp_tw = 0;
  std::uint32_t tcp_cw = 0;
  std::uint64_t last = 0;  // ms since the Unix epoch: the time of the cycle

  bool operator==(const GlobalConnectionStats&) const = default;
};

// The counts of one LAN device in one cycle: the lines whose source address is its own.
struct DeviceConnectionStats {
  MacAddress mac{};
  // The source address of the first line of the cycle attributed to the device.
  Ipv4Address ip{};
  std::uint32_t tcp = 0;
  std::uint32_t udp = 0;
  std::uint32_t tcp_est = 0;
  std::uint32_t tcp_tw = 0;
  std::uint32_t tcp_cw = 0;
  std::uint32_t total = 0;
  std::uint64_t last = 0;

  bool operator==(const DeviceConnectionStats&) const = default;
};

// The result of the last successful cycle; all zero and empty before the first one.
struct ConnectionStats {
  std::map<MacAddress, DeviceConnectionStats> devices;
  GlobalConnectionStats global;
  std::uint64_t last_update = 0;

  bool operator==(const ConnectionStats&) const = default;
};

// Written only by the connection cycle, which swaps a finished result in under the lock;
// the devices endpoint copies it out under the same lock.
using ConnectionStatsStore = Guarded<ConnectionStats>;

}  // namespace mp

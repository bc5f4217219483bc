#pragma once

#include <string>
#include <vector>

#include "utils/error.hpp"
#include "utils/interface_address.hpp"
#include "utils/ip_address.hpp"
#include "utils/mac.hpp"

namespace mp {

// What start-up learns about the LAN interface; copied whole to those who need it.
struct InterfaceInfo {
  Ipv4Address ipv4{};
  Ipv4Address netmask{};
  MacAddress mac{};  // all zero when /sys/class/net/<iface>/address is unusable
  std::vector<Ipv6Prefix> ipv6;
};

// Reads the interface's IPv4 address and netmask (required: "Failed to get interface
// information for '{}'"), its MAC and its IPv6 addresses. Runs commands (entered in
// `running`): call it off the runtime.
Result<InterfaceInfo> read_interface_info(RunningCommands& running, const std::string& iface);

}  // namespace mp

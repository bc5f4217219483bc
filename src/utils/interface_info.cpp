/*
 * Gathers the LAN interface's IPv4 address and netmask, MAC and IPv6 addresses into one record,
 * failing only when IPv4 is missing.
 */
#include "utils/interface_info.hpp"

#include <fmt/format.h>

namespace mp {

Result<InterfaceInfo> read_interface_info(RunningCommands& running, const std::string& iface) {
  const auto ipv4 = get_interface_ipv4(running, iface);
  if (!ipv4) return fail(fmt::format("Failed to get interface information for '{}'", iface));
  InterfaceInfo info;
  info.ipv4 = ipv4->address;
  info.netmask = ipv4->netmask;
  info.mac = read_interface_mac(iface).value_or(MacAddress{});
  info.ipv6 = get_interface_ipv6_addresses(running, iface);
  return info;
}

}  // namespace mp

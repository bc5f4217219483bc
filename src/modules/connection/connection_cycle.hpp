#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "modules/connection/connection_context.hpp"
#include "modules/connection/connection_stats.hpp"
#include "utils/clock.hpp"
#include "utils/error.hpp"
#include "utils/ip_mac_map.hpp"

namespace mp {

// The slow and privileged parts of a cycle, injected so the counting runs in tests without
// root: the listing, the LAN's IPv4-to-MAC table and the clock.
struct ConnectionCycleIo {
  std::function<Result<std::string>()> list_connections;
  std::function<Result<IpMacMap>()> ip_mac_map;
  std::shared_ptr<const Clock> clock;
};

// Counts one listing: TCP entries by state class and UDP entries over every line, and the same
// per LAN device for the lines whose IPv4 source is in `ip_mac` and in the interface subnet
// ((source XOR address) AND netmask is zero). A device is entered by its first such line, even
// one that counts nothing (another protocol, an uncounted state). Every time is `now`.
ConnectionStats count_connections(std::string_view listing, const IpMacMap& ip_mac,
                                  const Ipv4Address& interface_ipv4,
                                  const Ipv4Address& interface_netmask, std::uint64_t now);

// "192.168.1.1/24": the address and the number of one bits of the netmask.
std::string interface_cidr_text(const Ipv4Address& address, const Ipv4Address& netmask);

// One cycle: lists the table, counts it and replaces the whole store with the result. On an
// error (the listing or the IPv4-to-MAC table could not be read) the store keeps the previous
// result. Blocks on the listing.
Result<void> update_connection_stats(ConnectionContext& context, const ConnectionCycleIo& io);

}  // namespace mp

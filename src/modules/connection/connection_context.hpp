#pragma once

#include <memory>

#include "modules/connection/connection_stats.hpp"
#include "utils/ip_address.hpp"

namespace mp {

struct HostnameBindings;

// What the connection module works with: no options, no data plane; the kernel's own
// connection table is its source.
struct ConnectionContext {
  std::shared_ptr<ConnectionStatsStore> connection_stats;
  // Names the device rows of the API; the cycle does not use them.
  std::shared_ptr<HostnameBindings> hostname_bindings;
  // The LAN interface's address and netmask as start-up read them: a line is a device's only
  // when its source lies in this subnet.
  Ipv4Address interface_ipv4{};
  Ipv4Address interface_netmask{};
};

}  // namespace mp

#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "utils/ip_address.hpp"
#include "utils/ip_mac_map.hpp"
#include "utils/mac.hpp"

namespace mp {

// The LAN's IPv6 addresses by MAC: neighbours and the router's own interfaces.
using Ipv6NeighborMap = std::map<MacAddress, std::vector<Ipv6Address>>;

// Builds the map from the output of `ip -6 neigh show` and `ip -6 addr show`; own addresses
// (link-local included, ::1 left out) take the MAC of their interface through `read_mac`.
// Lines that do not parse are left out.
Ipv6NeighborMap build_ipv6_neighbor_map(std::string_view neigh_output, std::string_view addr_output,
                                        const InterfaceMacReader& read_mac);

// Runs the two commands (entered in `running`) and builds the map; MACs come from
// /sys/class/net. Blocks.
Ipv6NeighborMap collect_ipv6_neighbor_map(RunningCommands& running);

// The MAC of a LAN address, for the DNS records' device. A lookup never runs a command: it
// reads the tables as last built. A table older than 5 seconds is rebuilt at the next lookup
// that needs it, through `schedule` (the blocking lane), while that lookup uses the old one,
// so the ring-buffer drain never waits on `ip`. One rebuild per family at a time. Made shared:
// a scheduled rebuild keeps the directory alive.
class DnsDeviceDirectory : public std::enable_shared_from_this<DnsDeviceDirectory> {
 public:
  struct Sources {
    std::function<IpMacMap()> ipv4;
    std::function<Ipv6NeighborMap()> ipv6;
    std::function<std::chrono::steady_clock::time_point()> now = std::chrono::steady_clock::now;
  };
  using Schedule = std::function<void(std::function<void()>)>;
  static constexpr std::chrono::seconds kLifetime{5};

  DnsDeviceDirectory(Sources sources, Schedule schedule)
      : sources_(std::move(sources)), schedule_(std::move(schedule)) {}

  // Builds both tables now, on the caller's thread (start-up, off the runtime).
  void refresh_blocking();

  // IPv4 dotted text (at most 15 characters) through the IPv4 table, else IPv6 text through
  // the first entry, in MAC order, that lists the address.
  std::optional<MacAddress> find(std::string_view ip);

 private:
  struct Family {
    std::optional<std::chrono::steady_clock::time_point> expiry;
    bool rebuilding = false;
  };
  // True when the table has expired and no rebuild is under way; marks one as under way. Call
  // it with `mutex_` held.
  bool claim_rebuild(Family& family);
  void schedule_rebuild(bool ipv4);
  void rebuild(bool ipv4);

  Sources sources_;
  Schedule schedule_;
  std::mutex mutex_;
  IpMacMap ipv4_;
  Ipv6NeighborMap ipv6_;
  Family ipv4_state_;
  Family ipv6_state_;
};

}  // namespace mp

#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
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

// What a device lookup gives: the MAC of the address (none when the table has no entry for
// it), or, while the table of the address's family is being rebuilt, no answer yet and the
// build that will give it.
struct DeviceLookup {
  std::optional<MacAddress> mac;
  std::uint64_t awaited_build = 0;  // not 0: no answer yet; ask again once this build landed
  bool answered() const { return awaited_build == 0; }
};

// The MAC of a LAN address, for the DNS records' device. A lookup never runs a command. A table
// younger than 5 seconds answers at once; an older one (or none yet) does not answer: the lookup
// schedules a rebuild through `schedule` (the blocking lane) and the caller asks again once it
// has landed. The answer thus comes from a table built after the lookup, the same as a rebuild
// made before it would give, while the ring-buffer drain never waits on `ip`. One rebuild per
// family at a time: lookups meanwhile wait for the same one. Made shared: a scheduled rebuild keeps
// the directory alive.
class DnsDeviceDirectory : public std::enable_shared_from_this<DnsDeviceDirectory> {
 public:
  struct Sources {
    // None: no table this time (the daemon's stop cut the rebuild short); the family keeps the
    // table it had, due for a rebuild again.
    std::function<std::optional<IpMacMap>()> ipv4;
    std::function<std::optional<Ipv6NeighborMap>()> ipv6;
    std::function<std::chrono::steady_clock::time_point()> now = std::chrono::steady_clock::now;
    // How long wait_and_find waits for a rebuild: its two commands, each at its time limit.
    std::chrono::milliseconds longest_rebuild = std::chrono::seconds(25);
  };
  using Schedule = std::function<void(std::function<void()>)>;
  static constexpr std::chrono::seconds kLifetime{5};

  DnsDeviceDirectory(Sources sources, Schedule schedule)
      : sources_(std::move(sources)), schedule_(std::move(schedule)) {}

  // Builds both tables now, on the caller's thread (start-up, off the runtime).
  void refresh_blocking();

  // IPv4 dotted text (at most 15 characters) through the IPv4 table, else IPv6 text through
  // the first entry, in MAC order, that lists the address; any other text has no device. Never
  // waits: no answer while the family's table is due for a rebuild (see above).
  DeviceLookup find(std::string_view ip);

  // The answer of build `build` of the address's family, or of a later one; still none while
  // that build has not landed. Never waits and never schedules.
  DeviceLookup find_after(std::string_view ip, std::uint64_t build);

  // find_after, waiting for the build to land (for the stop, or a drain whose held records grew
  // too many). When it has not landed once the source's longest rebuild has passed (at once with
  // `patient` false), the table as it stands gives the MAC, and the lookup stays unanswered.
  DeviceLookup wait_and_find(std::string_view ip, std::uint64_t build, bool patient = true);

 private:
  struct Family {
    std::optional<std::chrono::steady_clock::time_point> expiry;
    bool rebuilding = false;
    std::uint64_t builds = 0;  // tables landed so far
  };
  enum class Kind { none, ipv4, ipv6 };
  struct Address {
    Kind kind = Kind::none;
    Ipv4Address v4{};
    Ipv6Address v6{};
  };
  static Address parse(std::string_view ip);
  Family& family_of(Kind kind) { return kind == Kind::ipv4 ? ipv4_state_ : ipv6_state_; }
  // The entry of the address in its table as it stands. Call it with `mutex_` held.
  std::optional<MacAddress> look_up(const Address& address) const;
  void schedule_rebuild(bool ipv4);
  void rebuild(bool ipv4);

  Sources sources_;
  Schedule schedule_;
  std::mutex mutex_;
  std::condition_variable landed_;
  IpMacMap ipv4_;
  Ipv6NeighborMap ipv6_;
  Family ipv4_state_;
  Family ipv6_state_;
};

}  // namespace mp

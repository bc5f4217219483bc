#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "device/device.hpp"
#include "device/system_access.hpp"
#include "utils/error.hpp"
#include "utils/local_subnet.hpp"

namespace mp {

struct DeviceManager;

enum class NeighborState {
  kReachable,
  kStale,
  kDelay,
  kProbe,
  kFailed,
  kIncomplete,
  kInvalid,
  kNoarp
};

// REACHABLE, STALE, DELAY and PROBE: the neighbour answers.
bool is_usable(NeighborState state);

// The rightmost token that, stripped of non-letters at both ends and upper-cased, is one of the
// eight state words; none when no token is (PERMANENT and NONE are not state words).
std::optional<NeighborState> neighbor_state(const std::vector<std::string_view>& tokens);

bool in_local_subnets(const Ipv4Address& address, const std::vector<LocalSubnet>& subnets);

// One line of `ip -4 neigh show dev <iface>` that names a local IPv4 address and a unicast
// MAC; `online` tells whether its state is usable. Lines of fewer than 4 tokens, with an
// address outside `subnets`, or without a usable "lladdr" MAC give none.
struct Ipv4NeighborLine {
  Ipv4Address address{};
  MacAddress mac{};
  bool online = false;
};
std::optional<Ipv4NeighborLine> parse_ipv4_neighbor_line(std::string_view line,
                                                         const std::vector<LocalSubnet>& subnets);

// One line of `ip -6 neigh show dev <iface>` in a usable state with a unicast MAC.
struct Ipv6NeighborLine {
  Ipv6Address address{};
  MacAddress mac{};
};
std::optional<Ipv6NeighborLine> parse_ipv6_neighbor_line(std::string_view line);

// The neighbours of both outputs, merged by MAC (a later IPv4 line replaces the address, IPv6
// lines append), plus the router's own entry unless `exclude_iface_device`.
std::vector<NeighborDevice> merge_neighbor_outputs(const DeviceManager& manager,
                                                   std::string_view ipv4_output,
                                                   std::string_view ipv6_output);

// Runs `ip -4/-6 neigh show dev <iface>` and merges them. A command that cannot be started
// contributes nothing. The one error: a listing the daemon's stop ended
// (stopped_with_the_daemon), since a table it cut short would leave out devices that are there.
Result<std::vector<NeighborDevice>> read_neighbor_table(const DeviceManager& manager,
                                                        const SystemAccess& system);

}  // namespace mp

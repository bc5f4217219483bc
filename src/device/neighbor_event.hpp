#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "device/system_access.hpp"
#include "utils/clock.hpp"
#include "utils/error.hpp"
#include "utils/http_post.hpp"
#include "utils/local_subnet.hpp"
#include "utils/mac.hpp"

namespace mp {

struct DeviceManager;

// One online/offline change, POSTed as JSON with its fields as keys, in this order.
struct NeighborEvent {
  std::uint64_t ts_ms = 0;
  std::string event;  // "online" or "offline"
  std::string mac;
  std::string ip;
  std::string hostname;
  std::string connection_type;

  bool operator==(const NeighborEvent&) const = default;
};

// MAC -> online for each local unicast neighbour of `ip -4 neigh show` output; lines with a
// state that is not usable, or with none, count as offline. A later line for a MAC wins.
std::map<MacAddress, bool> build_online_map(std::string_view ipv4_output,
                                            const std::vector<LocalSubnet>& subnets);

// The "online"/"offline" changes between two cycles' maps: first over the new map, then over
// the MACs that left it.
std::vector<std::pair<MacAddress, std::string>> online_changes(
    const std::map<MacAddress, bool>& previous, const std::map<MacAddress, bool>& current);

// The event for a MAC that has a device; the ip is its current IPv4 address, else its last
// former one, else 0.0.0.0.
std::optional<NeighborEvent> build_neighbor_event(const DeviceManager& manager,
                                                  const MacAddress& mac, std::string event,
                                                  std::uint64_t ts_ms, std::string connection_type);

// {"ts_ms":…,"event":…,"mac":…,"ip":…,"hostname":…,"connection_type":…} without white space.
std::string neighbor_event_json(const NeighborEvent& event);

// One device-task cycle's work: refresh the device table from the neighbour tables, record
// the online map and the MACs usable over IPv6 and, after the first cycle, return the changes
// of the online map as events. Fails when the IPv4 neighbour listing cannot be started.
Result<std::vector<NeighborEvent>> refresh_and_detect_changes(DeviceManager& manager,
                                                              const SystemAccess& system,
                                                              const Clock& clock);

// POSTs one event and logs the outcome; no retry. Blocks: run it on the blocking pool.
void send_neighbor_event(const HttpClient& client, const std::string& url,
                         const NeighborEvent& event);

}  // namespace mp

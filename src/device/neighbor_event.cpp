/*
 * Turns the interface's neighbour tables into online/offline events. refresh_and_detect_changes
 * first refreshes the device table through read_neighbor_table and refresh_devices. It then lists
 * `ip -4 neigh show` a second time, condenses it with build_online_map and swaps the result into
 * manager.neighbor_online. online_changes compares that map with the one it replaced, and each
 * change becomes an event through build_neighbor_event. neighbor_event_json serialises the event
 * and send_neighbor_event POSTs it. The manager's neighbor_online, ipv6_usable and baseline_taken
 * carry state from one cycle to the next.
 */
#include "device/neighbor_event.hpp"

#include <set>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "device/device_manager.hpp"
#include "device/neighbor_table.hpp"
#include "device/shown_identity.hpp"
#include "device/topology.hpp"
#include "utils/clock.hpp"
#include "utils/command_stdout.hpp"
#include "utils/log.hpp"
#include "utils/text.hpp"

namespace mp {
namespace {}  // namespace

std::map<MacAddress, bool> build_online_map(std::string_view ipv4_output,
                                            const std::vector<LocalSubnet>& subnets) {
  std::map<MacAddress, bool> online;
  for (auto line : split_lines(ipv4_output)) {
    if (auto neighbor = parse_ipv4_neighbor_line(line, subnets)) {
      // Plain map assignment, so when the same MAC appears on two lines the later line's state
      // overwrites the earlier one.
      online[neighbor->mac] = neighbor->online;
    }
  }
  return online;
}

std::vector<std::pair<MacAddress, std::string>> online_changes(
    const std::map<MacAddress, bool>& previous, const std::map<MacAddress, bool>& current) {
  std::vector<std::pair<MacAddress, std::string>> changes;
  for (const auto& [mac, online] : current) {
    const auto before = previous.find(mac);
    // A MAC absent from the previous map counts as offline. A newly seen online MAC therefore
    // yields "online", and a newly seen offline MAC yields nothing.
    const bool was_online = before != previous.end() && before->second;
    if (online && !was_online) changes.emplace_back(mac, "online");
    if (!online && was_online) changes.emplace_back(mac, "offline");
  }
  for (const auto& [mac, was_online] : previous) {
    // Example: previous {A: true, B: false} and current {} give only (A, "offline"); B was already
    // offline, so its disappearance is not a change.
    if (was_online && !current.contains(mac)) changes.emplace_back(mac, "offline");
  }
  return changes;
}

std::optional<NeighborEvent> build_neighbor_event(const DeviceManager& manager,
                                                  const MacAddress& mac, std::string event,
                                                  std::uint64_t ts_ms,
                                                  std::string connection_type) {
  auto device = get_device(manager, mac);
  if (!device) return std::nullopt;
  // The IP field falls back to a default-constructed address when the device has never had an IPv4
  // address.
  const Ipv4Address ip = shown_ipv4(*device).value_or(Ipv4Address{});
  return NeighborEvent{ts_ms,           std::move(event), format_mac(mac),
                       format_ipv4(ip), device->hostname, std::move(connection_type)};
}

std::string neighbor_event_json(const NeighborEvent& event) {
  nlohmann::ordered_json body;
  body["ts_ms"] = event.ts_ms;
  body["event"] = event.event;
  body["mac"] = event.mac;
  body["ip"] = event.ip;
  body["hostname"] = event.hostname;
  body["connection_type"] = event.connection_type;
  // Compact output (indent -1). The replace handler substitutes U+FFFD for invalid UTF-8, for
  // example in a DHCP-supplied hostname, so dump does not throw.
  return body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

Result<std::vector<NeighborEvent>> refresh_and_detect_changes(DeviceManager& manager,
                                                              const SystemAccess& system,
                                                              const Clock& clock) {
  auto neighbors = read_neighbor_table(manager, system);
  if (!neighbors) return std::unexpected(neighbors.error());
  // Taken from the listing the refresh reads anyway: the IPv6 entries it merged are the usable
  // ones.
  std::set<MacAddress> ipv6_usable;
  for (const NeighborDevice& neighbor : *neighbors) {
    // The neighbours come out of a std::map in ascending MAC order, so the end hint makes each
    // insertion amortised constant.
    if (!neighbor.ipv6.empty()) ipv6_usable.insert(ipv6_usable.end(), neighbor.mac);
  }
  // The neighbour list is moved away here, so the IPv6 set has to be collected before this call.
  refresh_devices(manager, std::move(*neighbors), clock);
  const std::uint64_t now = epoch_ms(clock);

  const auto listing = system.run({"ip", "-4", "neigh", "show", "dev", manager.iface});
  if (!listing.started) {
    return fail(fmt::format("cannot run ip -4 neigh show dev {}", manager.iface));
  }
  // Cut short, it would take the devices it did not reach for gone.
  if (listing.stopped) {
    return std::unexpected(stopped_with_the_daemon("ip -4 neigh show dev " + manager.iface));
  }
  auto current = build_online_map(listing.stdout_text, manager.local_subnets);
  // The old map is copied before replace() overwrites it; online_changes needs both maps.
  const auto previous = manager.neighbor_online.copy();
  manager.neighbor_online.replace(current);
  manager.ipv6_usable.replace(std::move(ipv6_usable));

  std::vector<NeighborEvent> events;
  // The first cycle only records the states: devices already online at start-up are not news.
  if (!manager.baseline_taken.exchange(true)) return events;
  for (auto& [mac, change] : online_changes(previous, current)) {
    auto type = connection_type_of(manager, mac);
    // A MAC with no device in the manager yields no event and is dropped.
    if (auto event = build_neighbor_event(manager, mac, std::move(change), now, std::move(type))) {
      events.push_back(std::move(*event));
    }
  }
  return events;
}

void send_neighbor_event(const HttpClient& client, const std::string& url,
                         const NeighborEvent& event) {
  auto log = logging::get(logging::kDevice);
  const auto response = client.post_json(url, neighbor_event_json(event));
  if (!response) {
    log->warn("Traffic event export failed: {}", response.error().message());
    return;
  }
  // Transport errors and non-2xx replies are both only logged. The URL is redacted in the second
  // message.
  if (response->status < 200 || response->status > 299) {
    log->warn("Traffic event export got HTTP {} from {}", format_http_status(response->status),
              redact_url(url));
  }
}

}  // namespace mp

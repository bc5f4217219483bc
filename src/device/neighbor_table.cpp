/*
 * Reads `ip neigh show` output into per-MAC neighbour records. neighbor_state picks the state word
 * from a tokenised line, and the IPv4 and IPv6 line parsers filter by address, MAC and state.
 * merge_neighbor_outputs combines both listings by MAC and adds the router's own entry.
 * read_neighbor_table runs the two commands and passes their output to the merge.
 */
#include "device/neighbor_table.hpp"

#include <array>
#include <map>

#include "device/device_manager.hpp"
#include "utils/command_stdout.hpp"
#include "utils/text.hpp"

namespace mp {
namespace {

bool is_ascii_letter(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// The eight words neighbor_state accepts, compared after upper-casing.
constexpr std::array<std::pair<std::string_view, NeighborState>, 8> kStateWords = {{
    {"REACHABLE", NeighborState::kReachable},
    {"STALE", NeighborState::kStale},
    {"DELAY", NeighborState::kDelay},
    {"PROBE", NeighborState::kProbe},
    {"FAILED", NeighborState::kFailed},
    {"INCOMPLETE", NeighborState::kIncomplete},
    {"INVALID", NeighborState::kInvalid},
    {"NOARP", NeighborState::kNoarp},
}};

// The MAC after the first "lladdr" token, when it parses and is a unicast address.
std::optional<MacAddress> lladdr_of(const std::vector<std::string_view>& tokens) {
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    if (tokens[i] != "lladdr") continue;
    // "lladdr" as the last token gives none, and only the first "lladdr" is considered.
    if (i + 1 == tokens.size()) return std::nullopt;
    auto mac = parse_mac_address(tokens[i + 1]);
    if (!mac) return std::nullopt;
    // The group bit is the low bit of the first octet. Example: 01:00:5e:00:00:01 (multicast) and
    // ff:ff:ff:ff:ff:ff (broadcast) are rejected.
    const bool group = ((*mac)[0] & 0x01) != 0;
    const bool zero = *mac == MacAddress{};
    if (group || zero) return std::nullopt;
    return *mac;
  }
  return std::nullopt;
}

}  // namespace

bool is_usable(NeighborState state) {
  return state == NeighborState::kReachable || state == NeighborState::kStale ||
         state == NeighborState::kDelay || state == NeighborState::kProbe;
}

std::optional<NeighborState> neighbor_state(const std::vector<std::string_view>& tokens) {
  for (auto it = tokens.rbegin(); it != tokens.rend(); ++it) {
    std::string_view word = *it;
    while (!word.empty() && !is_ascii_letter(word.front())) word.remove_prefix(1);
    while (!word.empty() && !is_ascii_letter(word.back())) word.remove_suffix(1);
    // Tokens made only of non-letters strip to empty and are skipped. Example: "[stale]" becomes
    // "stale" and then "STALE".
    if (word.empty()) continue;
    std::string upper(word);
    for (char& c : upper) {
      // ASCII-only upper-casing, independent of the locale.
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    for (const auto& [text, state] : kStateWords) {
      if (upper == text) return state;
    }
  }
  return std::nullopt;
}

bool in_local_subnets(const Ipv4Address& address, const std::vector<LocalSubnet>& subnets) {
  for (const auto& subnet : subnets) {
    if (ipv4_and(address, subnet.netmask) == subnet.network) return true;
  }
  return false;
}

std::optional<Ipv4NeighborLine> parse_ipv4_neighbor_line(std::string_view line,
                                                         const std::vector<LocalSubnet>& subnets) {
  const auto tokens = split_whitespace(line);
  if (tokens.size() < 4) return std::nullopt;
  // A missing state does not reject the line; it only makes `online` false below.
  const auto state = neighbor_state(tokens);
  if (tokens[0].size() > 15) return std::nullopt;
  const auto address = parse_dotted_ipv4(tokens[0]);
  if (!address || !in_local_subnets(*address, subnets)) return std::nullopt;
  const auto mac = lladdr_of(tokens);
  if (!mac) return std::nullopt;
  return Ipv4NeighborLine{*address, *mac, state && is_usable(*state)};
}

std::optional<Ipv6NeighborLine> parse_ipv6_neighbor_line(std::string_view line) {
  const auto tokens = split_whitespace(line);
  if (tokens.size() < 4) return std::nullopt;
  const auto state = neighbor_state(tokens);
  // Unlike IPv4 lines, IPv6 lines without a usable state are dropped entirely.
  if (!state || !is_usable(*state)) return std::nullopt;
  const auto address = parse_ipv6_text(tokens[0]);
  if (!address) return std::nullopt;
  const auto mac = lladdr_of(tokens);
  if (!mac) return std::nullopt;
  return Ipv6NeighborLine{*address, *mac};
}

std::vector<NeighborDevice> merge_neighbor_outputs(const DeviceManager& manager,
                                                   std::string_view ipv4_output,
                                                   std::string_view ipv6_output) {
  std::map<MacAddress, NeighborDevice> entries;
  auto entry = [&](const MacAddress& mac) -> NeighborDevice& {
    // try_emplace default-constructs the first entry for a MAC; setting mac on every call keeps
    // the entry tagged.
    auto [it, inserted] = entries.try_emplace(mac);
    it->second.mac = mac;
    return it->second;
  };
  for (auto line : split_lines(ipv4_output)) {
    auto neighbor = parse_ipv4_neighbor_line(line, manager.local_subnets);
    // Offline IPv4 lines create no entry. A MAC seen only offline on IPv4 appears only if it has a
    // usable IPv6 line.
    if (neighbor && neighbor->online) entry(neighbor->mac).ipv4 = neighbor->address;
  }
  for (auto line : split_lines(ipv6_output)) {
    if (auto neighbor = parse_ipv6_neighbor_line(line)) {
      entry(neighbor->mac).ipv6.push_back(neighbor->address);
    }
  }
  // The router is a device of its own LAN, listed with its interface address even when the
  // table shows its MAC elsewhere (and even when that MAC could not be read).
  if (!manager.exclude_iface_device) {
    const MacAddress& own = manager.interface_info.mac;
    std::vector<Ipv6Address> ipv6;
    // IPv6 addresses already found for the router's MAC are kept, while its IPv4 is forced to the
    // interface address.
    if (auto it = entries.find(own); it != entries.end()) ipv6 = it->second.ipv6;
    entries[own] = NeighborDevice{own, manager.interface_info.ipv4, std::move(ipv6)};
  }
  std::vector<NeighborDevice> result;
  result.reserve(entries.size());
  // The map iterates in ascending MAC order, so the result is sorted by MAC.
  for (auto& [mac, neighbor] : entries) result.push_back(std::move(neighbor));
  return result;
}

Result<std::vector<NeighborDevice>> read_neighbor_table(const DeviceManager& manager,
                                                        const SystemAccess& system) {
  const auto ipv4 = system.run({"ip", "-4", "neigh", "show", "dev", manager.iface});
  // Only a stopped command aborts. An unstarted or failing command falls through with whatever
  // stdout it has.
  if (ipv4.stopped)
    return std::unexpected(stopped_with_the_daemon("ip -4 neigh show dev " + manager.iface));
  const auto ipv6 = system.run({"ip", "-6", "neigh", "show", "dev", manager.iface});
  if (ipv6.stopped)
    return std::unexpected(stopped_with_the_daemon("ip -6 neigh show dev " + manager.iface));
  return merge_neighbor_outputs(manager, ipv4.stdout_text, ipv6.stdout_text);
}

}  // namespace mp

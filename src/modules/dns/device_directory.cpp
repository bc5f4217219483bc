#include "modules/dns/device_directory.hpp"

#include <algorithm>
#include <array>
#include <string>

#include "utils/child_process.hpp"
#include "utils/files.hpp"
#include "utils/text.hpp"

namespace mp {
namespace {

void add_ipv6_neighbours(std::string_view neigh_output, Ipv6NeighborMap& map) {
  static constexpr std::array<std::string_view, 3> kUnusable = {"INCOMPLETE", "INVALID", "FAILED"};
  for (const auto line : split_lines(neigh_output)) {
    const auto tokens = split_whitespace(line);
    if (tokens.size() < 4) continue;
    if (std::find(kUnusable.begin(), kUnusable.end(), tokens.back()) != kUnusable.end()) continue;
    const auto address = parse_ipv6_text(tokens.front());
    if (!address) continue;
    const auto lladdr = std::find(tokens.begin(), tokens.end(), "lladdr");
    if (lladdr == tokens.end() || lladdr + 1 == tokens.end()) continue;
    if (auto mac = parse_mac_address(*(lladdr + 1))) map[*mac].push_back(*address);
  }
}

void add_own_ipv6_addresses(std::string_view addr_output, const InterfaceMacReader& read_mac,
                            Ipv6NeighborMap& map) {
  static const Ipv6Address kLoopback = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  std::optional<std::string> current;
  for (const auto line : split_lines(addr_output)) {
    if (!line.starts_with(' ') && line.find(": <") != std::string_view::npos) {
      const auto parts = split(line, ':');
      if (parts.size() >= 2) {
        const auto name = trim(parts[1]);
        // veth and VLAN interfaces carry "@peer" after their name.
        current = std::string(name.substr(0, name.find('@')));
      }
      continue;
    }
    const auto trimmed = trim(line);
    if (!trimmed.starts_with("inet6 ")) continue;
    const auto tokens = split_whitespace(trimmed);
    if (tokens.size() < 2) continue;
    const auto address = parse_ipv6_text(tokens[1].substr(0, tokens[1].find('/')));
    if (!address || *address == kLoopback || !current) continue;
    if (auto mac = read_mac(*current)) map[*mac].push_back(*address);
  }
}

std::optional<MacAddress> interface_mac_from_sysfs(std::string_view iface) {
  const auto line =
      read_first_line("/sys/class/net/" + std::string(iface) + "/address", Links::follow);
  if (!line) return std::nullopt;
  auto mac = parse_mac_address(trim(*line));
  if (!mac) return std::nullopt;
  return *mac;
}

}  // namespace

Ipv6NeighborMap build_ipv6_neighbor_map(std::string_view neigh_output, std::string_view addr_output,
                                        const InterfaceMacReader& read_mac) {
  Ipv6NeighborMap map;
  add_ipv6_neighbours(neigh_output, map);
  add_own_ipv6_addresses(addr_output, read_mac, map);
  return map;
}

Ipv6NeighborMap collect_ipv6_neighbor_map() {
  const auto neigh = run_command({"ip", "-6", "neigh", "show"});
  const auto addr = run_command({"ip", "-6", "addr", "show"});
  return build_ipv6_neighbor_map(neigh.stdout_text, addr.stdout_text, interface_mac_from_sysfs);
}

void DnsDeviceDirectory::refresh_blocking() {
  rebuild(true);
  rebuild(false);
}

void DnsDeviceDirectory::rebuild(bool ipv4) {
  const auto started = sources_.now();
  if (ipv4) {
    auto table = sources_.ipv4();
    std::lock_guard lock(mutex_);
    ipv4_ = std::move(table);
    ipv4_state_ = Family{.expiry = started + kLifetime, .rebuilding = false};
  } else {
    auto table = sources_.ipv6();
    std::lock_guard lock(mutex_);
    ipv6_ = std::move(table);
    ipv6_state_ = Family{.expiry = started + kLifetime, .rebuilding = false};
  }
}

bool DnsDeviceDirectory::claim_rebuild(Family& family) {
  if (family.rebuilding) return false;
  if (family.expiry && sources_.now() < *family.expiry) return false;
  family.rebuilding = true;
  return true;
}

void DnsDeviceDirectory::schedule_rebuild(bool ipv4) {
  schedule_([self = shared_from_this(), ipv4] { self->rebuild(ipv4); });
}

std::optional<MacAddress> DnsDeviceDirectory::find(std::string_view ip) {
  std::optional<MacAddress> found;
  bool stale = false;
  bool ipv4 = false;
  if (ip.size() <= 15) {
    if (const auto v4 = parse_dotted_ipv4(ip)) {
      ipv4 = true;
      std::lock_guard lock(mutex_);
      stale = claim_rebuild(ipv4_state_);
      if (const auto hit = ipv4_.find(*v4); hit != ipv4_.end()) found = hit->second;
    }
  }
  if (!ipv4) {
    const auto v6 = parse_ipv6_text(ip);
    if (!v6) return std::nullopt;
    std::lock_guard lock(mutex_);
    stale = claim_rebuild(ipv6_state_);
    for (const auto& [mac, addresses] : ipv6_) {
      if (std::find(addresses.begin(), addresses.end(), *v6) != addresses.end()) {
        found = mac;
        break;
      }
    }
  }
  // Scheduled with the lock released: a schedule that runs the work at once must not deadlock.
  if (stale) schedule_rebuild(ipv4);
  return found;
}

}  // namespace mp

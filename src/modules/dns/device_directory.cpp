#include "modules/dns/device_directory.hpp"

#include <algorithm>
#include <array>
#include <exception>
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

Ipv6NeighborMap collect_ipv6_neighbor_map(RunningCommands& running) {
  const auto neigh = run_command(running, {"ip", "-6", "neigh", "show"});
  const auto addr = run_command(running, {"ip", "-6", "addr", "show"});
  return build_ipv6_neighbor_map(neigh.stdout_text, addr.stdout_text, interface_mac_from_sysfs);
}

void DnsDeviceDirectory::refresh_blocking() {
  rebuild(true);
  rebuild(false);
}

void DnsDeviceDirectory::rebuild(bool ipv4) {
  const auto started = sources_.now();
  // A source that throws or gives no table lands its build all the same, with the table it had:
  // lookups waiting for this build must not wait for ever. It is due again at the next lookup.
  std::optional<IpMacMap> v4;
  std::optional<Ipv6NeighborMap> v6;
  try {
    if (ipv4) {
      v4 = sources_.ipv4();
    } else {
      v6 = sources_.ipv6();
    }
  } catch (const std::exception&) {
  }
  {
    std::lock_guard lock(mutex_);
    Family& family = ipv4 ? ipv4_state_ : ipv6_state_;
    const bool built = ipv4 ? v4.has_value() : v6.has_value();
    if (v4) ipv4_ = std::move(*v4);
    if (v6) ipv6_ = std::move(*v6);
    family.expiry = built ? started + kLifetime : started;
    family.rebuilding = false;
    ++family.builds;
  }
  landed_.notify_all();
}

void DnsDeviceDirectory::schedule_rebuild(bool ipv4) {
  schedule_([self = shared_from_this(), ipv4] { self->rebuild(ipv4); });
}

DnsDeviceDirectory::Address DnsDeviceDirectory::parse(std::string_view ip) {
  Address address;
  if (ip.size() <= 15) {
    if (const auto v4 = parse_dotted_ipv4(ip)) {
      address.kind = Kind::ipv4;
      address.v4 = *v4;
      return address;
    }
  }
  if (const auto v6 = parse_ipv6_text(ip)) {
    address.kind = Kind::ipv6;
    address.v6 = *v6;
  }
  return address;
}

std::optional<MacAddress> DnsDeviceDirectory::look_up(const Address& address) const {
  if (address.kind == Kind::ipv4) {
    if (const auto hit = ipv4_.find(address.v4); hit != ipv4_.end()) return hit->second;
    return std::nullopt;
  }
  for (const auto& [mac, addresses] : ipv6_) {
    if (std::find(addresses.begin(), addresses.end(), address.v6) != addresses.end()) return mac;
  }
  return std::nullopt;
}

DeviceLookup DnsDeviceDirectory::find(std::string_view ip) {
  const Address address = parse(ip);
  if (address.kind == Kind::none) return {};
  std::uint64_t awaited = 0;
  bool schedule = false;
  {
    std::lock_guard lock(mutex_);
    Family& family = family_of(address.kind);
    if (family.expiry && sources_.now() < *family.expiry) return {look_up(address)};
    if (!family.rebuilding) {
      family.rebuilding = true;
      schedule = true;
    }
    awaited = family.builds + 1;
  }
  // Scheduled with the lock released: a schedule that runs the work at once must not deadlock,
  // and then its table answers right away.
  if (schedule) schedule_rebuild(address.kind == Kind::ipv4);
  return find_after(ip, awaited);
}

DeviceLookup DnsDeviceDirectory::find_after(std::string_view ip, std::uint64_t build) {
  const Address address = parse(ip);
  if (address.kind == Kind::none) return {};
  std::lock_guard lock(mutex_);
  if (family_of(address.kind).builds < build) return {std::nullopt, build};
  return {look_up(address)};
}

DeviceLookup DnsDeviceDirectory::wait_and_find(std::string_view ip, std::uint64_t build,
                                               bool patient) {
  const Address address = parse(ip);
  if (address.kind == Kind::none) return {};
  std::unique_lock lock(mutex_);
  const Family& family = family_of(address.kind);
  const auto landed = [&] { return family.builds >= build; };
  if (patient) landed_.wait_for(lock, sources_.longest_rebuild, landed);
  return {look_up(address), landed() ? 0 : build};
}

}  // namespace mp

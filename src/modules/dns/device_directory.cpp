#include "modules/dns/device_directory.hpp"

#include <algorithm>
#include <array>
#include <exception>
#include <string>
#include <vector>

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

std::optional<Ipv6NeighborMap> collect_ipv6_neighbor_map(RunningCommands& running) {
  const auto neigh = run_command(running, {"ip", "-6", "neigh", "show"});
  const auto addr = run_command(running, {"ip", "-6", "addr", "show"});
  for (const CommandOutput* output : {&neigh, &addr}) {
    if (output->timed_out || output->stopped || output->output_too_large) return std::nullopt;
  }
  return build_ipv6_neighbor_map(neigh.stdout_text, addr.stdout_text, interface_mac_from_sysfs);
}

void DnsDeviceDirectory::refresh_blocking() {
  rebuild(Kind::ipv4);
  rebuild(Kind::ipv6);
}

DeviceTables DnsDeviceDirectory::tables() const {
  std::lock_guard lock(mutex_);
  return tables_;
}

namespace {

// The family's new table: the source's map, or the one it had when the source failed (none
// before the first build), which is due again at once.
template <typename Map>
std::shared_ptr<const BuiltDeviceTable<Map>> landed_table(
    std::optional<Map> built, const std::shared_ptr<const BuiltDeviceTable<Map>>& previous,
    DnsDeviceDirectory::TimePoint started) {
  auto table = std::make_shared<BuiltDeviceTable<Map>>();
  table->started = started;
  if (built) {
    table->map = std::move(*built);
    table->fresh_until = started + DnsDeviceDirectory::kLifetime;
  } else {
    if (previous) table->map = previous->map;
    table->fresh_until = started;
  }
  return table;
}

}  // namespace

void DnsDeviceDirectory::rebuild(Kind kind) {
  TimePoint started;
  {
    // Read under the lock that want_build takes: a capture it judges is then either before this
    // start (and this build answers it) or after it, never told apart from it by a race.
    std::lock_guard lock(mutex_);
    started = sources_.now();
    BuildState& state = state_of(kind);
    state.building = true;
    state.running_since = started;
    state.last_start = started;
  }
  // A source that throws has failed like one that could not read its table.
  std::optional<IpMacMap> v4;
  std::optional<Ipv6NeighborMap> v6;
  try {
    if (kind == Kind::ipv4) {
      v4 = sources_.ipv4();
    } else {
      v6 = sources_.ipv6();
    }
  } catch (const std::exception&) {
  }
  {
    std::lock_guard lock(mutex_);
    if (kind == Kind::ipv4) {
      tables_.ipv4 = landed_table(std::move(v4), tables_.ipv4, started);
    } else {
      tables_.ipv6 = landed_table(std::move(v6), tables_.ipv6, started);
    }
    ++tables_.landed;
    BuildState& state = state_of(kind);
    state.building = false;
    state.running_since.reset();
  }
  landed_cv_.notify_all();
  // A build wanted while this one ran starts now if the gap has passed, else at a later tick.
  start_due_builds();
}

void DnsDeviceDirectory::want_build(Kind kind, std::optional<TimePoint> captured) {
  {
    std::lock_guard lock(mutex_);
    BuildState& state = state_of(kind);
    // A build not started yet will start after the capture; a running one only if it started
    // after it (or at the same instant: it reads the neighbours after its start, so after
    // the packet that was captured by then).
    const bool covered =
        state.building && (!captured || !state.running_since || *state.running_since >= *captured);
    if (!covered) state.wanted = true;
  }
  start_due_builds();
}

void DnsDeviceDirectory::start_due_builds(bool now_or_never) {
  const TimePoint now = sources_.now();
  std::vector<Kind> due;
  {
    std::lock_guard lock(mutex_);
    for (const Kind kind : {Kind::ipv4, Kind::ipv6}) {
      BuildState& state = state_of(kind);
      if (!state.wanted || state.building) continue;
      if (!now_or_never && state.last_start && now < *state.last_start + sources_.min_rebuild_gap) {
        continue;
      }
      state.wanted = false;
      state.building = true;
      due.push_back(kind);
    }
  }
  // Scheduled with the lock released: a schedule that runs the work at once must not deadlock.
  // Held weakly: the directory holds the lanes, so a build they drop unrun at the stop would
  // otherwise keep both alive for good. A directory gone has no one to build for.
  for (const Kind kind : due) {
    schedule_([weak = weak_from_this(), kind] {
      if (const auto self = weak.lock()) self->rebuild(kind);
    });
  }
}

bool DnsDeviceDirectory::wait_for_landing(std::uint64_t landed, TimePoint deadline) const {
  std::unique_lock lock(mutex_);
  return landed_cv_.wait_until(lock, deadline, [&] { return tables_.landed != landed; });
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

DeviceAnswer DnsDeviceDirectory::answer(const DeviceTables& tables, std::string_view ip,
                                        TimePoint captured) {
  const Address address = parse(ip);
  if (address.kind == Kind::none) return {};
  // The table's own MAC for the address, or none, and whether the build began after the capture.
  const auto judge = [&](const auto& table, std::optional<MacAddress> mac) -> DeviceAnswer {
    if (mac) return {mac, true};
    return {std::nullopt, table->started >= captured};
  };
  if (address.kind == Kind::ipv4) {
    if (!tables.ipv4) return {std::nullopt, false};
    const auto hit = tables.ipv4->map.find(address.v4);
    return judge(tables.ipv4,
                 hit == tables.ipv4->map.end() ? std::nullopt : std::optional(hit->second));
  }
  if (!tables.ipv6) return {std::nullopt, false};
  for (const auto& [mac, addresses] : tables.ipv6->map) {
    if (std::find(addresses.begin(), addresses.end(), address.v6) != addresses.end()) {
      return judge(tables.ipv6, mac);
    }
  }
  return judge(tables.ipv6, std::nullopt);
}

DeviceAnswer DnsDeviceDirectory::find(const DeviceTables& tables, std::string_view ip,
                                      TimePoint captured) {
  const DeviceAnswer found = answer(tables, ip, captured);
  const Kind kind = parse(ip).kind;
  if (kind == Kind::none) return found;
  if (!found.answered) {
    want_build(kind, captured);
  } else if (found.mac) {
    const TimePoint fresh_until =
        kind == Kind::ipv4 ? tables.ipv4->fresh_until : tables.ipv6->fresh_until;
    if (captured >= fresh_until) want_build(kind, std::nullopt);
  }
  return found;
}

}  // namespace mp

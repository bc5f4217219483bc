/*
 * Learns how each client is attached and stores the result in the DeviceManager. discover_topology
 * runs its steps in a fixed order: hostapd clients via ubus, online IPv4 neighbours that are not
 * wireless, bridge-port ownership via port_no files and `brctl showmacs`, then Wi-Fi channels via
 * `iw`. Each step replaces its own manager field. connection_type_of later reads those fields
 * under read locks, checking the bridge ports first, then the wireless and wired sets.
 */
#include "device/topology.hpp"

#include <nlohmann/json.hpp>

#include "device/device_manager.hpp"
#include "device/neighbor_table.hpp"
#include "utils/decimal.hpp"
#include "utils/files.hpp"
#include "utils/text.hpp"
#include "utils/utf8.hpp"

namespace mp {
namespace {

bool succeeded(const CommandOutput& output) {
  return output.started && output.exit_code == 0;
}

// Discovery steps give none when the daemon's stop ended one of their commands: what it printed
// is cut short (an access point's clients missing, a neighbour listing half read).
std::optional<std::set<MacAddress>> wireless_clients_from_access_points(
    const SystemAccess& system) {
  std::set<MacAddress> clients;
  const auto listing = system.run({"ubus", "list"});
  if (listing.stopped) return std::nullopt;
  // A failed `ubus list` gives an empty set, not none, so the caller still clears the stored
  // wireless clients.
  if (!succeeded(listing)) return clients;
  const auto lines = split_lines(listing.stdout_text);
  std::size_t position = 0;
  // find_hostapd_object advances position, so each hostapd object is queried once, in listing
  // order.
  while (auto object = find_hostapd_object(lines, position)) {
    const auto reply = system.run({"ubus", "call", *object, "get_clients"});
    if (reply.stopped) return std::nullopt;
    if (!succeeded(reply)) continue;
    if (auto macs = parse_get_clients(reply.stdout_text)) clients.merge(*macs);
  }
  return clients;
}

std::optional<std::set<MacAddress>> online_ipv4_neighbors(const DeviceManager& manager,
                                                          const SystemAccess& system) {
  std::set<MacAddress> online;
  const auto output = system.run({"ip", "-4", "neigh", "show", "dev", manager.iface});
  if (output.stopped) return std::nullopt;
  for (auto line : split_lines(output.stdout_text)) {
    auto neighbor = parse_ipv4_neighbor_line(line, manager.local_subnets);
    // Only neighbours in a usable state count as online.
    if (neighbor && neighbor->online) online.insert(neighbor->mac);
  }
  return online;
}

std::optional<std::vector<std::string>> bridge_port_names(const DeviceManager& manager,
                                                          const SystemAccess& system) {
  auto listing = DirectoryListing::open(system.sys_class_net / manager.iface / "brif");
  // No brif directory, for example when the interface is not a bridge, gives none and skips the
  // step.
  if (!listing) return std::nullopt;
  std::vector<std::string> names;
  while (auto name = next_entry_name(*listing)) names.push_back(std::move(*name));
  return names;
}

std::optional<std::string> read_small_file(const std::filesystem::path& path) {
  auto bytes = read_file_bytes(path, kDefaultFileLimit, Links::follow);
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

}  // namespace

std::optional<std::string> find_hostapd_object(const std::vector<std::string_view>& lines,
                                               std::size_t& position) {
  while (position < lines.size()) {
    const auto line = trim(lines[position++]);
    // The object name is returned trimmed, ready to pass to `ubus call`.
    if (line.starts_with("hostapd.")) return std::string(line);
  }
  return std::nullopt;
}

std::optional<DirectoryListing> DirectoryListing::open(const std::filesystem::path& path) {
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) return std::nullopt;
  return DirectoryListing(dir);
}

DirectoryListing::DirectoryListing(DirectoryListing&& other) noexcept
    : dir_(std::exchange(other.dir_, nullptr)) {}

DirectoryListing::~DirectoryListing() {
  if (dir_ != nullptr) ::closedir(dir_);
}

std::optional<std::string> next_entry_name(DirectoryListing& listing) {
  while (const dirent* entry = ::readdir(listing.dir_)) {
    const std::string_view name(entry->d_name);
    if (name == "." || name == "..") continue;
    // Names that are not valid UTF-8 are converted lossily rather than skipped.
    return utf8_lossy(name);
  }
  return std::nullopt;
}

std::optional<std::set<MacAddress>> parse_get_clients(std::string_view output) {
  // With allow_exceptions false, malformed JSON yields a discarded value instead of throwing.
  const auto reply = nlohmann::json::parse(output, nullptr, /*allow_exceptions=*/false);
  if (reply.is_discarded() || !reply.is_object()) return std::nullopt;
  const auto clients = reply.find("clients");
  if (clients == reply.end() || !clients->is_object()) return std::nullopt;
  std::set<MacAddress> macs;
  for (const auto& [key, value] : clients->items()) {
    // Keys that do not parse as MACs are ignored.
    if (auto mac = parse_mac_address(key)) macs.insert(*mac);
  }
  return macs;
}

std::optional<std::uint32_t> parse_port_no(std::string_view text) {
  text = trim(text);
  // Example: a sysfs text "0x1\n" trims to "0x1" and parses "1" in base 16 to 1. Zero is rejected.
  const auto number = text.starts_with("0x") ? parse_integer<std::uint32_t>(text.substr(2), 16)
                                             : parse_integer<std::uint32_t>(text);
  if (!number || *number == 0) return std::nullopt;
  return *number;
}

std::map<MacAddress, std::string> parse_showmacs(
    std::string_view output, const std::map<std::uint32_t, std::string>& port_names) {
  std::map<MacAddress, std::string> ports;
  for (auto line : split_lines(output)) {
    const auto tokens = split_whitespace(line);
    // brctl showmacs columns are port number, MAC, "is local?" and ageing timer. Lines that are
    // too short, header lines and the bridge's own ("yes") addresses are skipped.
    if (tokens.size() < 3 || tokens[2] == "yes") continue;
    const auto port_no = parse_integer<std::uint32_t>(tokens[0]);
    if (!port_no) continue;
    const auto mac = parse_mac_address(tokens[1]);
    if (!mac) continue;
    if (auto name = port_names.find(*port_no); name != port_names.end()) {
      // Port numbers without a known name are ignored, and a later line for the same MAC wins.
      ports[*mac] = name->second;
    }
  }
  return ports;
}

std::optional<std::uint32_t> parse_iw_channel(std::string_view output) {
  for (auto line : split_lines(output)) {
    const auto trimmed = trim(line);
    if (!trimmed.starts_with("channel ")) continue;
    // Example: "channel 36 (5180 MHz), width: 80 MHz" skips "channel " (8 characters) and yields
    // 36.
    const auto tokens = split_whitespace(trimmed.substr(8));
    if (tokens.empty()) return std::nullopt;
    auto channel = parse_integer<std::uint32_t>(tokens[0]);
    if (!channel) return std::nullopt;
    return *channel;
  }
  return std::nullopt;
}

bool is_wifi_port_name(std::string_view port) {
  // Substring match anywhere in the name: both "phy0-ap0" and "wlan1" count as Wi-Fi.
  return port.find("phy") != std::string_view::npos || port.find("wlan") != std::string_view::npos;
}

void discover_topology(DeviceManager& manager, const SystemAccess& system) {
  // A step whose command the stop ended leaves its field, and those of the later steps, as they
  // were: the stop refuses their commands too.
  const auto wireless = wireless_clients_from_access_points(system);
  if (!wireless) return;
  manager.wireless_clients.replace(*wireless);

  const auto online = online_ipv4_neighbors(manager, system);
  if (!online) return;
  std::set<MacAddress> wired;
  for (const auto& mac : *online) {
    // Wired clients are the online IPv4 neighbours that no access point reported.
    if (!wireless->contains(mac)) wired.insert(mac);
  }
  manager.wired_clients.replace(std::move(wired));

  if (auto ports = bridge_port_names(manager, system)) {
    std::map<std::uint32_t, std::string> by_number;
    for (const auto& port : *ports) {
      auto text = read_small_file(system.sys_class_net / port / "brport" / "port_no");
      if (!text) continue;
      if (auto number = parse_port_no(*text)) by_number[*number] = port;
    }
    const auto showmacs = system.run({"brctl", "showmacs", manager.iface});
    // Returning here leaves bridge_ports and wifi_channels as they were.
    if (showmacs.stopped) return;
    if (succeeded(showmacs)) {
      manager.bridge_ports.replace(parse_showmacs(showmacs.stdout_text, by_number));
    }
  }

  // The port list is read again rather than reused; a missing directory skips the channel step as
  // well.
  if (auto ports = bridge_port_names(manager, system)) {
    std::map<std::string, std::uint32_t> channels;
    for (const auto& port : *ports) {
      if (!is_wifi_port_name(port)) continue;
      const auto info = system.run({"iw", "dev", port, "info"});
      if (info.stopped) return;
      if (!succeeded(info)) continue;
      if (auto channel = parse_iw_channel(info.stdout_text)) channels[port] = *channel;
    }
    // The channel map is replaced even when empty, for example when no port is a Wi-Fi port.
    manager.wifi_channels.replace(std::move(channels));
  }
}

std::string connection_type_of(const DeviceManager& manager, const MacAddress& mac) {
  // The router's own MAC is checked first, before any bridge lookup.
  if (mac == manager.interface_info.mac) return "router";
  {
    ReadLock lock(manager.bridge_ports.mutex);
    if (auto it = manager.bridge_ports.value.find(mac); it != manager.bridge_ports.value.end()) {
      // A bridge-port entry decides the type ahead of the wireless and wired sets.
      return is_wifi_port_name(it->second) ? "wifi" : "wired";
    }
  }
  {
    ReadLock lock(manager.wireless_clients.mutex);
    if (manager.wireless_clients.value.contains(mac)) return "wifi";
  }
  ReadLock lock(manager.wired_clients.mutex);
  if (manager.wired_clients.value.contains(mac)) return "wired";
  // An empty string means none of the stored topology mentions the MAC.
  return "";
}

}  // namespace mp

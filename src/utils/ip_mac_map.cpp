/*
 * Builds the LAN's IPv4-to-MAC table from two command outputs. Neighbour entries go in first, then
 * the router's own addresses, which overwrite any neighbour entry for the same address. Own
 * addresses are tied to an interface by finding the header of the `ip addr` block they sit in.
 * IpMacCache keeps one built table for a fixed lifetime on an injected clock.
 */
#include "utils/ip_mac_map.hpp"

#include <array>
#include <string>

#include "utils/child_process.hpp"
#include "utils/command_stdout.hpp"
#include "utils/interface_address.hpp"
#include "utils/text.hpp"

namespace mp {
namespace {

void add_neighbours(std::string_view neigh_output, IpMacMap& map) {
  static constexpr std::array<std::string_view, 3> kUnusable = {"INCOMPLETE", "INVALID", "FAILED"};
  for (const auto line : split_lines(neigh_output)) {
    const auto tokens = split_whitespace(line);
    if (tokens.size() < 4) continue;
    if (std::find(kUnusable.begin(), kUnusable.end(), tokens.back()) != kUnusable.end()) continue;
    const auto address = parse_dotted_ipv4(tokens.front());
    if (!address) continue;
    const auto lladdr = std::find(tokens.begin(), tokens.end(), "lladdr");
    // "lladdr" as the last token has no MAC after it and is skipped.
    if (lladdr == tokens.end() || lladdr + 1 == tokens.end()) continue;
    if (auto mac = parse_mac_address(*(lladdr + 1))) map[*address] = *mac;
  }
}

// The address token of an "inet a.b.c.d/len ..." line, if the line is one.
std::optional<std::string_view> inet_address_token(std::string_view trimmed_line) {
  if (trimmed_line.size() <= 4 || !trimmed_line.starts_with("inet ")) return std::nullopt;
  const auto tokens = split_whitespace(trimmed_line);
  if (tokens.size() < 2) return std::nullopt;
  const auto pieces = split(tokens[1], '/');
  if (pieces.size() != 2) return std::nullopt;
  return pieces[0];
}

// The interface named by an `ip addr` header line ("4: veth0@if3: <BROADCAST,...>"), without
// the "@peer" suffix that veth and VLAN interfaces carry.
std::optional<std::string_view> header_interface(std::string_view line) {
  // "4: veth0@if3: <BROADCAST" gives the text between the first two colons, "veth0@if3", which is
  // trimmed and cut at "@" to "veth0". Continuation lines such as "inet ..." have no ": <" and are
  // not headers.
  if (line.find(": <") == std::string_view::npos) return std::nullopt;
  const auto first = line.find(':');
  const auto second = line.find(':', first + 1);
  auto name = trim(line.substr(first + 1, second - first - 1));
  // Without "@", find returns npos and the whole name is kept.
  return name.substr(0, name.find('@'));
}

// The interface on whose "inet" line `address` first appears, compared as a whole token so
// that 10.9.0.1 is not found inside 10.9.0.10.
std::optional<std::string_view> interface_of(std::string_view address,
                                             const std::vector<std::string_view>& lines) {
  // current tracks the block being read; lines before the first header are skipped.
  std::optional<std::string_view> current;
  for (const auto line : lines) {
    if (auto name = header_interface(line)) {
      current = name;
      continue;
    }
    if (!current) continue;
    if (inet_address_token(trim(line)) == address) return current;
  }
  return std::nullopt;
}

void add_own_addresses(std::string_view addr_output, const InterfaceMacReader& read_mac,
                       IpMacMap& map) {
  const auto lines = split_lines(addr_output);
  // The interface is found by rescanning from the top for each address, so an address listed under
  // two interfaces goes to the first.
  for (const auto line : lines) {
    const auto token = inet_address_token(trim(line));
    if (!token) continue;
    const auto address = parse_dotted_ipv4(*token);
    // Loopback addresses (127.x) are left out.
    if (!address || (*address)[0] == 127) continue;
    const auto iface = interface_of(*token, lines);
    if (!iface) continue;
    // With no readable MAC, the address keeps any neighbour entry it already had.
    if (auto mac = read_mac(*iface)) map[*address] = *mac;
  }
}

}  // namespace

IpMacMap build_ip_mac_map(std::string_view neigh_output, std::string_view addr_output,
                          const InterfaceMacReader& read_mac) {
  IpMacMap map;
  // Order matters: own addresses go second so that they replace neighbour entries.
  add_neighbours(neigh_output, map);
  add_own_addresses(addr_output, read_mac, map);
  return map;
}

Result<IpMacMap> collect_ip_mac_map(RunningCommands& running) {
  // The first failing command ends the call, so the second one is not run.
  auto neigh = command_stdout(run_command(running, {"ip", "-4", "neigh", "show"}),
                              "ip -4 neigh show", kDefaultCommandTimeout);
  if (!neigh) return std::unexpected(neigh.error());
  auto addr = command_stdout(run_command(running, {"ip", "addr", "show"}), "ip addr show",
                             kDefaultCommandTimeout);
  if (!addr) return std::unexpected(addr.error());
  return build_ip_mac_map(*neigh, *addr,
                          [](std::string_view iface) { return read_interface_mac(iface); });
}

// now is taken before any rebuild, so the expiry counts from the start of the call. A hit copies
// the map while the lock is held.
Result<IpMacMap> IpMacCache::get_ip_mac_map() {
  const auto now = now_();
  {
    std::lock_guard lock(mutex_);
    if (entry_ && entry_->expiry > now) return entry_->map;
  }
  auto fresh = source_();
  // A failure is returned without touching entry_, so an older table keeps being served until it
  // expires.
  if (!fresh) return fresh;
  std::lock_guard lock(mutex_);
  // Overwrites whatever another caller stored while this one was rebuilding.
  entry_ = Entry{*fresh, now + kLifetime};
  return fresh;
}

}  // namespace mp

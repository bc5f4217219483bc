/*
 * Finds a network interface's IPv4 and IPv6 addresses by parsing the text output of ip, with
 * ifconfig as a fallback for IPv4, and reads its MAC from sysfs. The parse functions work on plain
 * text, and the get functions only run a command and pass its stdout on. Every parser skips lines
 * it cannot read instead of failing.
 */
#include "utils/interface_address.hpp"

#include "utils/child_process.hpp"
#include "utils/decimal.hpp"
#include "utils/files.hpp"
#include "utils/text.hpp"

namespace mp {
namespace {

struct AddressAndPrefix {
  std::string_view address;
  std::uint8_t prefix;
};

// "addr/len" with exactly one "/" and a decimal u8 length.
std::optional<AddressAndPrefix> split_address_prefix(std::string_view token) {
  const auto pieces = split(token, '/');
  if (pieces.size() != 2) return std::nullopt;
  const auto prefix = parse_integer<std::uint8_t>(pieces[1]);
  if (!prefix) return std::nullopt;
  return AddressAndPrefix{pieces[0], *prefix};
}

// The token after the first occurrence of `marker` in `line`.
std::optional<std::string_view> token_after(std::string_view line, std::string_view marker) {
  const auto at = line.find(marker);
  if (at == std::string_view::npos) return std::nullopt;
  const auto rest = split_whitespace(line.substr(at + marker.size()));
  if (rest.empty()) return std::nullopt;
  return rest.front();
}

// Rejects names that could be read as another path: empty, "." or "..", a slash, or a NUL.
bool safe_interface_name(std::string_view iface) {
  return !iface.empty() && iface != "." && iface != ".." &&
         iface.find('/') == std::string_view::npos && iface.find('\0') == std::string_view::npos;
}

}  // namespace

std::optional<InterfaceIpv4> parse_ip_addr_ipv4(std::string_view ip_output) {
  for (const auto raw : split_lines(ip_output)) {
    const auto line = trim(raw);
    // "inet6" lines fail the "inet " check because of the space, so only IPv4 lines go on.
    if (line.size() <= 4 || !line.starts_with("inet ")) continue;
    const auto tokens = split_whitespace(line);
    if (tokens.size() < 2) continue;
    const auto parts = split_address_prefix(tokens[1]);
    if (!parts) continue;
    const auto address = parse_dotted_ipv4(parts->address);
    if (!address) continue;
    // The first line that fully parses wins, and later addresses are ignored.
    return InterfaceIpv4{*address, ipv4_netmask(parts->prefix)};
  }
  return std::nullopt;
}

// Address and netmask are kept across lines, and each match overwrites the last.
std::optional<InterfaceIpv4> parse_ifconfig_ipv4(std::string_view ifconfig_output) {
  std::optional<Ipv4Address> address;
  std::optional<Ipv4Address> netmask;
  for (const auto raw : split_lines(ifconfig_output)) {
    const auto line = trim(raw);
    // The BusyBox marker may appear anywhere in the line, not only at its start.
    const bool busybox_form = line.find("inet addr:") != std::string_view::npos;
    if (!busybox_form && !line.starts_with("inet ")) continue;
    if (busybox_form) {
      if (auto token = token_after(line, "inet addr:")) {
        if (auto parsed = parse_dotted_ipv4(*token)) address = parsed;
      }
    } else {
      const auto tokens = split_whitespace(line);
      // Scans keyword and value pairs; an "inet6" token never equals "inet".
      for (std::size_t i = 0; i + 1 < tokens.size(); ++i) {
        if (tokens[i] == "inet") {
          if (auto parsed = parse_dotted_ipv4(tokens[i + 1])) address = parsed;
        } else if (tokens[i] == "netmask") {
          if (auto parsed = parse_dotted_ipv4(tokens[i + 1])) netmask = parsed;
        }
      }
    }
    // "Mask:" is read only while no net-tools netmask was found.
    if (!netmask) {
      if (auto token = token_after(line, "Mask:")) netmask = parse_dotted_ipv4(*token);
    }
  }
  // An address without a netmask, or the reverse, counts as nothing found.
  if (!address || !netmask) return std::nullopt;
  return InterfaceIpv4{*address, *netmask};
}

std::vector<Ipv6Prefix> parse_ipv6_prefixes(std::string_view ip_output) {
  std::vector<Ipv6Prefix> prefixes;
  for (const auto raw : split_lines(ip_output)) {
    const auto line = trim(raw);
    // Every matching line is kept, in output order, not only the first.
    if (line.size() <= 5 || !line.starts_with("inet6 ")) continue;
    const auto tokens = split_whitespace(line);
    if (tokens.size() < 2) continue;
    const auto parts = split_address_prefix(tokens[1]);
    if (!parts) continue;
    const auto address = parse_ipv6_text(parts->address);
    if (!address) continue;
    prefixes.push_back(Ipv6Prefix{*address, parts->prefix});
  }
  return prefixes;
}

std::optional<InterfaceIpv4> get_interface_ipv4(RunningCommands& running,
                                                const std::string& iface) {
  const auto ip = run_command(running, {"ip", "addr", "show", iface});
  // Output that yields no address, including empty output, falls through to ifconfig.
  if (auto found = parse_ip_addr_ipv4(ip.stdout_text)) return found;
  const auto ifconfig = run_command(running, {"ifconfig", iface});
  return parse_ifconfig_ipv4(ifconfig.stdout_text);
}

std::vector<Ipv6Prefix> get_interface_ipv6_addresses(RunningCommands& running,
                                                     const std::string& iface) {
  return parse_ipv6_prefixes(run_command(running, {"ip", "-6", "addr", "show", iface}).stdout_text);
}

std::optional<MacAddress> read_interface_mac(std::string_view iface,
                                             std::string_view sys_class_net) {
  // The name is checked before the path is built, so ".." or "a/b" never reaches the file system.
  if (!safe_interface_name(iface)) return std::nullopt;
  const auto text =
      read_file_bytes(std::string(sys_class_net) + "/" + std::string(iface) + "/address",
                      kDefaultFileLimit, Links::follow);
  if (!text) return std::nullopt;
  // Trimmed because the file ends in a newline.
  auto mac = parse_mac_address(trim(*text));
  if (!mac) return std::nullopt;
  return *mac;
}

}  // namespace mp

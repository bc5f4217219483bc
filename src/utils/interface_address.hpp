#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "utils/ip_address.hpp"
#include "utils/mac.hpp"
#include "utils/running_commands.hpp"

namespace mp {

// An interface's IPv4 address with its netmask.
struct InterfaceIpv4 {
  Ipv4Address address{};
  Ipv4Address netmask{};
  bool operator==(const InterfaceIpv4&) const = default;
};

// One IPv6 address of an interface as printed (host bits kept) with its prefix length.
struct Ipv6Prefix {
  Ipv6Address address{};
  std::uint8_t prefix_len = 0;
  bool operator==(const Ipv6Prefix&) const = default;
};

// The first "inet a.b.c.d/len" line of `ip addr show` output.
std::optional<InterfaceIpv4> parse_ip_addr_ipv4(std::string_view ip_output);

// The address and netmask of `ifconfig` output, in both the BusyBox form
// ("inet addr:A Bcast:B Mask:M") and the net-tools form ("inet A netmask M").
std::optional<InterfaceIpv4> parse_ifconfig_ipv4(std::string_view ifconfig_output);

// Every "inet6 addr/len" line of `ip -6 addr show` output, in output order, whatever its
// scope or state.
std::vector<Ipv6Prefix> parse_ipv6_prefixes(std::string_view ip_output);

// The interface's IPv4 address and netmask from `ip addr show <iface>`, else from
// `ifconfig <iface>`; none when neither gives both. Runs commands (entered in `running`): call
// it off the runtime.
std::optional<InterfaceIpv4> get_interface_ipv4(RunningCommands& running, const std::string& iface);

// The interface's IPv6 addresses from `ip -6 addr show <iface>`; empty on any failure.
std::vector<Ipv6Prefix> get_interface_ipv6_addresses(RunningCommands& running,
                                                     const std::string& iface);

inline constexpr std::string_view kSysClassNet = "/sys/class/net";

// The MAC in <sys_class_net>/<iface>/address, trimmed and parsed; none when unreadable or
// not a MAC. A name that could leave the directory ("..", "a/b") is never read.
std::optional<MacAddress> read_interface_mac(std::string_view iface,
                                             std::string_view sys_class_net = kSysClassNet);

}  // namespace mp

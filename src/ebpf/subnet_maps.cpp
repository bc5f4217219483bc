/*
 * Fills the 16-slot IPv4 and IPv6 subnet maps through caller-supplied slot writers, so the writing
 * code never touches a map itself, and renders addresses for the log. Both configure functions
 * return the first failed write as it is. The IPv4 path clears every slot before writing; the IPv6
 * path writes first and clears only the slots left over. classify_ipv6 feeds both the IPv6 log
 * line and the masking in ipv6_log_text.
 */
#include "ebpf/subnet_maps.hpp"

#include <arpa/inet.h>

#include <cstring>

#include <fmt/format.h>

#include "utils/log.hpp"

namespace mp {
namespace {

Ipv4SubnetEntry ipv4_entry(const Ipv4Address& network, const Ipv4Address& mask) {
  Ipv4SubnetEntry entry{};
  std::memcpy(entry.network_addr, network.data(), 4);
  std::memcpy(entry.subnet_mask, mask.data(), 4);
  entry.enabled = 1;
  return entry;
}

std::string compressed_ipv6(const Ipv6Address& address) {
  char text[INET6_ADDRSTRLEN];
  ::inet_ntop(AF_INET6, address.data(), text, sizeof text);
  return text;
}

}  // namespace

Result<void> configure_ipv4_subnets(const Ipv4SlotWriter& write, const InterfaceInfo& info,
                                    const std::vector<ListedSubnet>& additional_subnets) {
  const auto log = logging::get(logging::kCommand);
  // Clearing first removes subnets left from an earlier configuration; a failed clear stops before
  // anything new is written.
  for (std::uint32_t slot = 0; slot < kSubnetSlots; ++slot) {
    if (auto r = write(slot, Ipv4SubnetEntry{}); !r) return r;
  }
  if (auto r = write(0, ipv4_entry(info.ipv4, info.netmask)); !r) return r;
  log->info("Configured IPv4 subnet {}: {}/{} (interface subnet)", 0, format_ipv4(info.ipv4),
            format_ipv4(info.netmask));

  std::uint32_t slot = 1;
  for (const auto& [text, subnet] : additional_subnets) {
    // Slot 0 holds the interface, so at most 15 additional subnets fit. With 20 listed, slots 1 to
    // 15 take the first 15, the warning names the 16th, and the last four are dropped without a
    // message.
    if (slot == kSubnetSlots) {
      log->warn("Maximum 16 IPv4 subnets supported, ignoring: {}", text);
      break;
    }
    if (auto r = write(slot, ipv4_entry(subnet.network, subnet.netmask)); !r) return r;
    log->info("Configured IPv4 subnet {}: {}/{} (additional)", slot, format_ipv4(subnet.network),
              format_ipv4(subnet.netmask));
    ++slot;
  }
  return {};
}

Result<void> configure_ipv6_subnets(const Ipv6SlotWriter& write,
                                    const std::vector<Ipv6Prefix>& prefixes) {
  const auto log = logging::get(logging::kCommand);
  const auto used = std::min<std::size_t>(prefixes.size(), kSubnetSlots);
  for (std::uint32_t slot = 0; slot < used; ++slot) {
    const auto& prefix = prefixes[slot];
    Ipv6SubnetEntry entry{};
    std::memcpy(entry.network_addr, prefix.address.data(), 16);
    entry.prefix_len = prefix.prefix_len;
    entry.enabled = 1;
    if (auto r = write(slot, entry); !r) return r;
    // The check skips classifying and formatting when info is not logged.
    if (log->should_log(spdlog::level::info)) {
      const auto kind = classify_ipv6(prefix.address);
      log->info("Configured IPv6 subnet {}: {}/{} [Type: {}, Network: {}]", slot,
                ipv6_log_text(prefix.address), prefix.prefix_len, kind.type, kind.network);
    }
  }
  // Starts at the first slot left unused: with 3 prefixes, slots 3 to 15 are cleared.
  for (auto slot = static_cast<std::uint32_t>(used); slot < kSubnetSlots; ++slot) {
    if (auto r = write(slot, Ipv6SubnetEntry{}); !r) return r;
  }
  return {};
}

Ipv6Class classify_ipv6(const Ipv6Address& a) {
  const Ipv6Address unspecified{};
  Ipv6Address loopback{};
  loopback[15] = 1;
  // Order matters: fe80::/10 must be tested before the broader 0xFE case. 0xE0 masks the top three
  // bits, so 2000::/3 counts as global.
  if (a == unspecified) return {"Unspecified", "Special"};
  if (a == loopback) return {"Loopback", "Local"};
  if (a[0] == 0xFE && (a[1] & 0xC0) == 0x80) return {"Link-Local", "LAN"};
  if (a[0] == 0xFE) return {"Other", "Unknown"};
  if (a[0] == 0xFF) return {"Multicast", "Special"};
  if (a[0] == 0xFC || a[0] == 0xFD) return {"ULA", "LAN"};
  if ((a[0] & 0xE0) == 0x20) return {"GUA", "WAN"};
  return {"Other", "Unknown"};
}

std::string ipv6_log_text(const Ipv6Address& address) {
  auto text = compressed_ipv6(address);
  if (classify_ipv6(address).type != "GUA") return text;
  std::vector<std::string_view> pieces;
  std::string_view rest(text);
  std::size_t start = 0;
  while (true) {
    const auto end = rest.find(':', start);
    // A "::" run yields an empty piece: "2001:db8::1" splits into "2001", "db8", "" and "1", and
    // is logged as "2001:db8:****:****:****:****:****:1".
    pieces.push_back(rest.substr(start, end == std::string_view::npos ? end : end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  // Global addresses identify the subscriber: keep only the routing prefix and the last group.
  if (pieces.size() >= 4) {
    return fmt::format("{}:{}:****:****:****:****:****:{}", pieces[0], pieces[1], pieces.back());
  }
  return fmt::format("{}:****:****", pieces[0]);
}

bool ipv6_prefixes_changed(const std::vector<Ipv6Prefix>& last,
                           const std::vector<Ipv6Prefix>& now) {
  // Compares element by element with the prefix type's equality, so a reordered list counts as
  // changed.
  return last != now;
}

}  // namespace mp

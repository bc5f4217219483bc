/*
 * Counts one conntrack listing into global and per-device totals and publishes the result.
 * update_connection_stats reads the listing and the IPv4-to-MAC table through the injected io and
 * hands both to count_connections. count_connections tokenises each line and feeds it to
 * count_line twice: once for the global counters and once for the device the line belongs to. The
 * finished ConnectionStats is then swapped into the shared store under its lock.
 */
#include "modules/connection/connection_cycle.hpp"

#include <bit>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "modules/connection/conntrack_listing.hpp"
#include "utils/log.hpp"
#include "utils/text.hpp"

namespace mp {
namespace {

enum class Protocol { tcp, udp, other };

Protocol protocol_of(std::string_view token) {
  if (token == "tcp") return Protocol::tcp;
  if (token == "udp") return Protocol::udp;
  return Protocol::other;
}

// Adds one line to a set of counters; false for a TCP state that counts nowhere.
template <typename Counters>
bool count_line(Counters& counters, Protocol protocol, std::optional<std::string_view> state) {
  // UDP counts whatever its state. Lines of any other protocol, and TCP lines with no state, count
  // nothing but still return true, so no debug line is logged for them.
  if (protocol == Protocol::udp) {
    ++counters.udp;
    ++counters.total;
    return true;
  }
  if (protocol != Protocol::tcp || !state) return true;
  switch (classify_tcp_state(*state)) {
    case TcpStateClass::established:
      ++counters.tcp_est;
      break;
    case TcpStateClass::closing:
      ++counters.tcp_tw;
      break;
    case TcpStateClass::close_wait:
      ++counters.tcp_cw;
      break;
    case TcpStateClass::uncounted:
      return false;
  }
  // Reached only for the three counted classes, which keeps tcp equal to tcp_est + tcp_tw +
  // tcp_cw.
  ++counters.tcp;
  ++counters.total;
  return true;
}

bool in_subnet(const Ipv4Address& source, const Ipv4Address& address, const Ipv4Address& mask) {
  for (std::size_t i = 0; i < source.size(); ++i) {
    if (((source[i] ^ address[i]) & mask[i]) != 0) return false;
  }
  return true;
}

}  // namespace

ConnectionStats count_connections(std::string_view listing, const IpMacMap& ip_mac,
                                  const Ipv4Address& interface_ipv4,
                                  const Ipv4Address& interface_netmask, std::uint64_t now) {
  const auto log = logging::get(logging::kMonitorConnection);
  ConnectionStats stats;
  for (const auto line : split_lines(listing)) {
    const auto tokens = conntrack_line_tokens(line);
    if (!tokens) continue;
    const Protocol protocol = protocol_of((*tokens)[0]);
    // The state is looked up once per line and shared by the global and the device counting.
    const auto state = protocol == Protocol::tcp ? conntrack_tcp_state(*tokens)
                                                 : std::optional<std::string_view>();
    if (!count_line(stats.global, protocol, state)) {
      log->debug("Unknown TCP state '{}' skipped in global statistics", *state);
    }

    // With an empty IPv4-to-MAC table no line can be attributed, so the device part is skipped.
    if (ip_mac.empty()) continue;
    const auto source = first_source_ipv4(*tokens);
    if (!source) continue;
    const auto mac = ip_mac.find(*source);
    if (mac == ip_mac.end() || !in_subnet(*source, interface_ipv4, interface_netmask)) continue;
    // Devices are keyed by MAC, so two source addresses with one MAC share an entry whose ip stays
    // the first one seen.
    auto [entry, inserted] = stats.devices.try_emplace(mac->second);
    if (inserted) {
      entry->second.mac = mac->second;
      entry->second.ip = *source;
      entry->second.last = now;
    }
    if (!count_line(entry->second, protocol, state)) {
      log->debug("Unknown TCP state '{}' skipped for device", *state);
    }
  }
  stats.global.last = now;
  stats.last_update = now;
  return stats;
}

std::string interface_cidr_text(const Ipv4Address& address, const Ipv4Address& netmask) {
  int bits = 0;
  for (const auto byte : netmask) bits += std::popcount(byte);
  return fmt::format("{}.{}.{}.{}/{}", address[0], address[1], address[2], address[3], bits);
}

Result<void> update_connection_stats(ConnectionContext& context, const ConnectionCycleIo& io) {
  auto listing = io.list_connections();
  if (!listing) return std::unexpected(listing.error());
  const auto ip_mac = io.ip_mac_map();
  if (!ip_mac) return std::unexpected(ip_mac.error());
  const std::uint64_t now = epoch_ms(*io.clock);
  ConnectionStats next =
      count_connections(*listing, *ip_mac, context.interface_ipv4, context.interface_netmask, now);
  // Both values are read before the swap, because afterwards next holds the previous result.
  const std::size_t device_count = next.devices.size();
  const std::uint32_t total = next.global.total;
  {
    // The previous result is freed after the lock is given back.
    std::lock_guard lock(context.connection_stats->mutex);
    std::swap(context.connection_stats->value, next);
  }
  logging::get(logging::kMonitorConnection)
      ->debug("Connection stats updated: {} devices, total_connections={}, interface={}",
              device_count, total,
              interface_cidr_text(context.interface_ipv4, context.interface_netmask));
  return {};
}

}  // namespace mp

/*
 * Turns one line's tokens into a ParsedConnectionFlow. A single pass sorts the src, dst, sport,
 * dport, packets and bytes values into FirstTwo collectors, the first value of each being the
 * request direction and the second the reply direction. Bracketed tokens are collected as flags
 * along the way.
 */
#include "modules/connection/conntrack_flow.hpp"

#include "utils/decimal.hpp"

namespace mp {
namespace {

// The first two values of one key; the rest are not looked at.
template <typename T>
struct FirstTwo {
  T values[2]{};
  std::size_t count = 0;
  void add(const T& value) {
    // Values past the second are counted but dropped, so full() holds once two readable values
    // have come, and a third "src=" is ignored.
    if (count < 2) values[count] = value;
    ++count;
  }
  bool full() const { return count >= 2; }
  // A missing counter reads as zero: with a single "packets=" value, repl_packets is 0.
  T at_or_zero(std::size_t i) const { return count > i ? values[i] : T{}; }
};

std::optional<std::string_view> value_after(std::string_view token, std::string_view key) {
  if (!token.starts_with(key)) return std::nullopt;
  return token.substr(key.size());
}

}  // namespace

std::optional<ParsedConnectionFlow> parse_conntrack_flow(const ConntrackTokens& tokens) {
  if (tokens.empty()) return std::nullopt;
  const auto protocol = tokens[0];
  if (protocol != "tcp" && protocol != "udp") return std::nullopt;

  FirstTwo<Ipv4Address> sources, destinations;
  FirstTwo<std::uint16_t> sports, dports;
  FirstTwo<std::uint64_t> packets, bytes;
  std::vector<std::string> flags;
  for (const auto token : tokens) {
    // A token starting with '[' is never read as a key; it is kept as a flag only when it also
    // ends with ']'.
    if (token.starts_with('[')) {
      if (token.ends_with(']')) flags.emplace_back(token);
      continue;
    }
    // A value that fails to read is not added, so an IPv6 "src=" leaves sources short and the line
    // gives no flow below.
    if (const auto value = value_after(token, "src=")) {
      if (const auto address = conntrack_ipv4_value(*value)) sources.add(*address);
    } else if (const auto value = value_after(token, "dst=")) {
      if (const auto address = conntrack_ipv4_value(*value)) destinations.add(*address);
    } else if (const auto value = value_after(token, "sport=")) {
      if (const auto port = parse_integer<std::uint16_t>(*value)) sports.add(*port);
    } else if (const auto value = value_after(token, "dport=")) {
      if (const auto port = parse_integer<std::uint16_t>(*value)) dports.add(*port);
    } else if (const auto value = value_after(token, "packets=")) {
      if (const auto count = parse_integer<std::uint64_t>(*value)) packets.add(*count);
    } else if (const auto value = value_after(token, "bytes=")) {
      if (const auto count = parse_integer<std::uint64_t>(*value)) bytes.add(*count);
    }
  }
  // Only addresses and ports are required; packets and bytes may be absent.
  if (!sources.full() || !destinations.full() || !sports.full() || !dports.full()) {
    return std::nullopt;
  }

  ParsedConnectionFlow flow;
  flow.protocol = std::string(protocol);
  if (protocol == "tcp") {
    if (const auto state = conntrack_tcp_state(tokens)) flow.state = std::string(*state);
  }
  flow.flags = std::move(flags);
  flow.orig = {sources.values[0], destinations.values[0], sports.values[0], dports.values[0]};
  flow.repl = {sources.values[1], destinations.values[1], sports.values[1], dports.values[1]};
  flow.orig_packets = packets.at_or_zero(0);
  flow.orig_bytes = bytes.at_or_zero(0);
  flow.repl_packets = packets.at_or_zero(1);
  flow.repl_bytes = bytes.at_or_zero(1);
  return flow;
}

}  // namespace mp

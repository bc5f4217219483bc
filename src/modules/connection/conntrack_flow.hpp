#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "modules/connection/conntrack_listing.hpp"
#include "utils/ip_address.hpp"

namespace mp {

// One direction of an entry.
struct FlowTuple {
  Ipv4Address src{};
  Ipv4Address dst{};
  std::uint16_t sport = 0;
  std::uint16_t dport = 0;

  bool operator==(const FlowTuple&) const = default;
};

// One TCP or UDP entry of the listing, read from its tokens.
struct ParsedConnectionFlow {
  std::string protocol;  // "tcp" or "udp"
  std::optional<std::string> state;
  std::vector<std::string> flags;  // the bracketed tokens, brackets kept, in listing order
  FlowTuple orig;
  FlowTuple repl;
  // Present only with accounting on; 0 otherwise.
  std::uint64_t orig_packets = 0;
  std::uint64_t orig_bytes = 0;
  std::uint64_t repl_packets = 0;
  std::uint64_t repl_bytes = 0;

  bool operator==(const ParsedConnectionFlow&) const = default;
};

// The flow of a line's tokens: token 0 must be "tcp" or "udp" exactly, and the line must hold
// two IPv4 "src=", two "dst=", two "sport=" and two "dport=" values (the request tuple, then
// the reply tuple); IPv6 entries and lines missing a part give none. A value that does not
// read is passed over. The state is conntrack_tcp_state's for tcp, none for udp.
std::optional<ParsedConnectionFlow> parse_conntrack_flow(const ConntrackTokens& tokens);

}  // namespace mp

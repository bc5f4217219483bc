#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "utils/ip_address.hpp"

namespace mp {

// Reading the text that `conntrack -L` prints, one line at a time. Typical lines:
//   tcp      6 117 ESTABLISHED src=192.168.1.10 dst=198.51.100.7 sport=50000 dport=443
//            src=198.51.100.7 dst=203.0.113.5 sport=443 dport=50000 [ASSURED] mark=0 use=1
//   udp      17 29 src=192.168.1.10 dst=192.168.1.1 sport=5353 dport=53 [UNREPLIED] ...
// The request direction comes first, so its source is the address that opened the entry.

using ConntrackTokens = std::vector<std::string_view>;

// The tokens of a line (split at runs of Unicode whitespace), or none for a line to skip: a
// blank line, the "... flow entries have been shown." footer, or fewer than 4 tokens. Token 0
// is the protocol name. The tokens point into `line`.
std::optional<ConntrackTokens> conntrack_line_tokens(std::string_view line);

// The TCP state of a line: the first token from the fourth on that holds no '=' and does not
// begin with '[' (protocol name, number and time-out come before it). An offloaded entry has
// no such token and carries "OFFLOAD" instead; it counts as "ESTABLISHED".
std::optional<std::string_view> conntrack_tcp_state(const ConntrackTokens& tokens);

// A "src=", "dst=" value as an IPv4 address: dotted decimal, at most 15 characters, no
// leading zeros. IPv6 values and anything else give none.
std::optional<Ipv4Address> conntrack_ipv4_value(std::string_view value);

// The first "src=" value of the line that is an IPv4 address; a later one is taken when the
// first is not (an entry translated between families).
std::optional<Ipv4Address> first_source_ipv4(const ConntrackTokens& tokens);

// How the counters see a TCP state.
enum class TcpStateClass {
  established,  // ESTABLISHED (and offloaded entries)
  closing,      // TIME_WAIT, FIN_WAIT, FIN_WAIT_1, FIN_WAIT_2, LAST_ACK, CLOSING
  close_wait,   // CLOSE_WAIT
  uncounted,    // any other state (SYN_SENT, SYN_RECV, CLOSE, ...)
};

// Exact, case-sensitive. Linux prints the one FIN_WAIT state as "FIN_WAIT", which is closing
// like the split FIN_WAIT_1/FIN_WAIT_2 of other stacks.
TcpStateClass classify_tcp_state(std::string_view state);

}  // namespace mp

/*
 * Helpers that read `conntrack -L` lines: they split and skip non-entry lines, find the TCP state
 * and the first IPv4 source, check address values and classify states for the counters.
 */
#include "modules/connection/conntrack_listing.hpp"

#include <array>
#include <utility>

#include "utils/text.hpp"

namespace mp {

std::optional<ConntrackTokens> conntrack_line_tokens(std::string_view line) {
  if (line.find("flow entries have been shown") != std::string_view::npos) return std::nullopt;
  auto tokens = split_whitespace(line);
  if (tokens.size() < 4) return std::nullopt;
  return tokens;
}

std::optional<std::string_view> conntrack_tcp_state(const ConntrackTokens& tokens) {
  // Starts at index 3 to pass over the protocol name, number and time-out; in a typical tcp line
  // that yields "ESTABLISHED" at index 3.
  for (std::size_t i = 3; i < tokens.size(); ++i) {
    const auto token = tokens[i];
    if (token.find('=') == std::string_view::npos && !token.starts_with('[')) return token;
  }
  for (const auto token : tokens) {
    // Every token is searched by substring, so "OFFLOAD" anywhere, even inside a key=value token,
    // gives ESTABLISHED.
    if (token.find("OFFLOAD") != std::string_view::npos) return std::string_view("ESTABLISHED");
  }
  return std::nullopt;
}

std::optional<Ipv4Address> conntrack_ipv4_value(std::string_view value) {
  if (value.size() > 15) return std::nullopt;
  return parse_dotted_ipv4(value);
}

std::optional<Ipv4Address> first_source_ipv4(const ConntrackTokens& tokens) {
  constexpr std::string_view kSource = "src=";
  for (const auto token : tokens) {
    if (!token.starts_with(kSource)) continue;
    if (auto address = conntrack_ipv4_value(token.substr(kSource.size()))) return address;
  }
  return std::nullopt;
}

TcpStateClass classify_tcp_state(std::string_view state) {
  static constexpr std::array<std::pair<std::string_view, TcpStateClass>, 8> kClasses{{
      {"ESTABLISHED", TcpStateClass::established},
      {"TIME_WAIT", TcpStateClass::closing},
      {"FIN_WAIT", TcpStateClass::closing},
      {"FIN_WAIT_1", TcpStateClass::closing},
      {"FIN_WAIT_2", TcpStateClass::closing},
      {"LAST_ACK", TcpStateClass::closing},
      {"CLOSING", TcpStateClass::closing},
      {"CLOSE_WAIT", TcpStateClass::close_wait},
  }};
  // A linear search over eight entries; any state not listed, lower-case spellings included, is
  // uncounted.
  for (const auto& [name, state_class] : kClasses) {
    if (name == state) return state_class;
  }
  return TcpStateClass::uncounted;
}

}  // namespace mp

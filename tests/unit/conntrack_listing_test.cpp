/*
 * Tests the readers of one `conntrack -L` line: splitting it into tokens, finding the TCP state,
 * finding the first IPv4 source and classing a state. Each later test tokenizes its line first and
 * hands the tokens on, so conntrack_line_tokens decides which lines reach the other readers.
 */
#include "modules/connection/conntrack_listing.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace mp {
namespace {

// Lines as `conntrack -L` prints them, with and without accounting.
constexpr const char* kCtEstablished =
    "tcp      6 431999 ESTABLISHED src=192.168.1.10 dst=198.51.100.7 sport=50000 dport=443 "
    "src=198.51.100.7 dst=203.0.113.5 sport=443 dport=50000 [ASSURED] mark=0 use=1";
// The [UNREPLIED] flag sits between the two tuples, after the state.
constexpr const char* kCtSynSent =
    "tcp      6 119 SYN_SENT src=192.168.1.10 dst=198.51.100.7 sport=50001 dport=443 [UNREPLIED] "
    "src=198.51.100.7 dst=203.0.113.5 sport=443 dport=50001 mark=0 use=1";
// Has neither time-out nor state: position 2 is already a src= key, so the state can come only
// from the [OFFLOAD] mark.
constexpr const char* kCtOffload =
    "tcp      6 src=192.168.1.10 dst=198.51.100.7 sport=50000 dport=443 src=198.51.100.7 "
    "dst=203.0.113.5 sport=443 dport=50000 [OFFLOAD] mark=0 use=2";
constexpr const char* kCtUdp =
    "udp      17 29 src=192.168.1.11 dst=192.168.1.1 sport=5353 dport=53 [UNREPLIED] "
    "src=192.168.1.1 dst=192.168.1.11 sport=53 dport=5353 mark=0 use=1";
// Both src values are IPv6, so no IPv4 source is found.
constexpr const char* kCtIpv6 =
    "tcp      6 299 ESTABLISHED src=fe80::1 dst=fe80::2 sport=22 dport=40000 src=fe80::2 "
    "dst=fe80::1 sport=40000 dport=22 [ASSURED] mark=0 use=1";
// Adds packets= and bytes= keys in each direction without moving the state or the first src.
constexpr const char* kCtAccounted =
    "tcp      6 86399 ESTABLISHED src=192.168.1.12 dst=198.51.100.9 sport=40000 dport=80 "
    "packets=12 bytes=900 src=198.51.100.9 dst=203.0.113.5 sport=80 dport=40000 packets=10 "
    "bytes=8000 [ASSURED] mark=0 use=1";

// A line needs four tokens: three give nullopt, four give 4. Tabs, runs of spaces and U+2003 all
// separate tokens, a line of only spaces and U+00A0 counts as blank, and the tool's summary line
// is rejected despite its many words. The established line splits into 15: four fields, eight
// tuple keys, [ASSURED], mark and use.
TEST(ConntrackLineTokens, SkipsBlankShortAndFooterLines) {
  struct Row {
    const char* name;
    std::string line;
    std::optional<std::size_t> tokens;
  };
  const std::vector<Row> rows = {
      {"empty", "", std::nullopt},
      {"white space only, unicode included", " \t\u00a0 ", std::nullopt},
      {"footer", "conntrack v1.4.7 (conntrack-tools): 3 flow entries have been shown.",
       std::nullopt},
      {"three tokens", "tcp 6 117", std::nullopt},
      {"four tokens", "udp 17 29 src=10.0.0.2", 4},
      {"runs of mixed white space", "udp\t17  29 \u2003 src=10.0.0.2", 4},
      {"full established line", kCtEstablished, 15},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto tokens = conntrack_line_tokens(row.line);
    // Presence is compared first so a nullopt is never dereferenced below.
    ASSERT_EQ(tokens.has_value(), row.tokens.has_value());
    if (tokens) {
      EXPECT_EQ(tokens->size(), *row.tokens);
    }
  }
}

// The state is looked for from position 3 on, passing over key=value tokens and bracketed flags;
// with no such plain token there is none. An offload mark anywhere, even OFFLOADED at position 2,
// gives ESTABLISHED.
TEST(ConntrackTcpState, FirstPlainTokenFromTheFourthOrOffloadedAsEstablished) {
  struct Row {
    const char* name;
    std::string line;
    std::optional<std::string> state;
  };
  const std::vector<Row> rows = {
      {"established", kCtEstablished, "ESTABLISHED"},
      {"syn sent with a flag before the reply tuple", kCtSynSent, "SYN_SENT"},
      {"offloaded without a time-out or state", kCtOffload, "ESTABLISHED"},
      {"linux fin wait", "tcp 6 100 FIN_WAIT src=10.0.0.2 dst=10.0.0.3", "FIN_WAIT"},
      {"close wait", "tcp 6 100 CLOSE_WAIT src=10.0.0.2 dst=10.0.0.3", "CLOSE_WAIT"},
      // Positions 0 to 2 are never the state, even when they look like one.
      {"no state and no offload", "tcp 6 ESTABLISHED src=10.0.0.2 dst=10.0.0.3 [ASSURED]",
       std::nullopt},
      {"offload mark anywhere", "tcp 6 OFFLOADED src=10.0.0.2 dst=10.0.0.3", "ESTABLISHED"},
      {"bracketed tokens are flags", "tcp 6 100 [UNREPLIED] [ASSURED] src=10.0.0.2", std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto tokens = conntrack_line_tokens(row.line);
    // Every row has at least four tokens, so tokenizing must succeed.
    ASSERT_TRUE(tokens.has_value());
    const auto state = conntrack_tcp_state(*tokens);
    ASSERT_EQ(state.has_value(), row.state.has_value());
    if (state) {
      EXPECT_EQ(*state, *row.state);
    }
  }
}

// The first src= value that is a valid dotted quad wins: a leading zero or a fifth octet sends the
// search to a later src, an octet of 256 with no later src gives none, and dst= values are never
// taken.
TEST(ConntrackSource, FirstIpv4SourceValue) {
  struct Row {
    const char* name;
    std::string line;
    std::optional<std::string> source;
  };
  const std::vector<Row> rows = {
      {"request direction first", kCtEstablished, "192.168.1.10"},
      {"udp", kCtUdp, "192.168.1.11"},
      {"ipv6 entry", kCtIpv6, std::nullopt},
      {"no src token", "udp 17 29 dst=10.0.0.2 sport=1", std::nullopt},
      {"leading zero passes to the next src", "udp 17 29 src=192.168.001.10 src=10.0.0.7",
       "10.0.0.7"},
      {"too long passes to the next src", "udp 17 29 src=192.168.100.100.1 src=10.0.0.8",
       "10.0.0.8"},
      {"octet over 255", "udp 17 29 src=10.0.0.256", std::nullopt},
      {"dst never counts as source", "udp 17 29 dst=10.0.0.9 src=x", std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto tokens = conntrack_line_tokens(row.line);
    ASSERT_TRUE(tokens.has_value());
    const auto source = first_source_ipv4(*tokens);
    ASSERT_EQ(source.has_value(), row.source.has_value());
    if (source) {
      // Compared as text, so format_ipv4 must write the address back in the same dotted form.
      EXPECT_EQ(format_ipv4(*source), *row.source);
    }
  }
}

// Matching is case sensitive: lowercase established is uncounted, as are SYN_SENT, SYN_RECV and
// CLOSE; CLOSE_WAIT has its own class, apart from the closing states.
TEST(TcpStateClass, EachStateInItsClass) {
  struct Row {
    const char* state;
    TcpStateClass expected;
  };
  const std::vector<Row> rows = {
      {"ESTABLISHED", TcpStateClass::established}, {"TIME_WAIT", TcpStateClass::closing},
      {"FIN_WAIT", TcpStateClass::closing},        {"FIN_WAIT_1", TcpStateClass::closing},
      {"FIN_WAIT_2", TcpStateClass::closing},      {"LAST_ACK", TcpStateClass::closing},
      {"CLOSING", TcpStateClass::closing},         {"CLOSE_WAIT", TcpStateClass::close_wait},
      {"SYN_SENT", TcpStateClass::uncounted},      {"SYN_RECV", TcpStateClass::uncounted},
      {"CLOSE", TcpStateClass::uncounted},         {"established", TcpStateClass::uncounted},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.state);
    EXPECT_EQ(classify_tcp_state(row.state), row.expected);
  }
}

// The accounted line is read like the others: its extra keys hold '=' and are passed over.
TEST(ConntrackTcpState, AccountingKeysDoNotHideTheState) {
  const auto tokens = conntrack_line_tokens(kCtAccounted);
  ASSERT_TRUE(tokens.has_value());
  EXPECT_EQ(conntrack_tcp_state(*tokens), std::optional<std::string_view>("ESTABLISHED"));
  // The source comes from the request direction, ahead of the accounting keys.
  EXPECT_EQ(format_ipv4(*first_source_ipv4(*tokens)), "192.168.1.12");
}

}  // namespace
}  // namespace mp

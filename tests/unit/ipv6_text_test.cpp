/*
 * Checks format_ipv6 on addresses parsed by inet_pton. The longest run of two or more zero groups
 * becomes "::", and the first of equal runs wins. Hex is lower case without leading zeros, and
 * only the ::ffff: prefix keeps a dotted IPv4 tail.
 */
#include "utils/ipv6_text.hpp"

#include <arpa/inet.h>

#include <gtest/gtest.h>

namespace mp {
namespace {

// Parses with the system parser, so inputs may use any accepted spelling; a failed parse is
// reported with its text.
std::array<std::uint8_t, 16> address_of(const char* text) {
  std::array<std::uint8_t, 16> bytes{};
  EXPECT_EQ(::inet_pton(AF_INET6, text, bytes.data()), 1) << text;
  return bytes;
}

TEST(Ipv6Text, WritesTheRecommendedForm) {
  struct Row {
    const char* name;
    const char* input;
    const char* text;
  };
  const Row rows[] = {
      {"link-local", "fe80:0:0:0:0211:22ff:fe33:4455", "fe80::211:22ff:fe33:4455"},
      {"loopback", "0:0:0:0:0:0:0:1", "::1"},
      {"unspecified", "::", "::"},
      {"trailing run", "2001:db8:0:0:0:0:0:0", "2001:db8::"},
      {"single zero group stays", "2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},
      {"longest run wins", "2001:0:0:1:0:0:0:1", "2001:0:0:1::1"},
      {"first of equal runs wins", "2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},
      {"upper case input, lower case output", "2001:DB8::ABCD", "2001:db8::abcd"},
      {"IPv4-mapped", "::ffff:192.168.1.10", "::ffff:192.168.1.10"},
      {"IPv4-compatible is plain hex", "::1.2.3.4", "::102:304"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(format_ipv6(address_of(row.input)), row.text);
  }
}

}  // namespace
}  // namespace mp

/*
 * Turns address text that a test writes into parsed addresses. When a parser refuses the text, it
 * throws std::invalid_argument quoting that text, so a bad fixture fails the test instead of
 * yielding an empty value.
 */
#include "support/addresses.hpp"

#include <stdexcept>

namespace mp::test {
namespace {

[[noreturn]] void refuse(std::string_view kind, std::string_view text) {
  throw std::invalid_argument("test fixture: not " + std::string(kind) + ": " + std::string(text));
}

}  // namespace

MacAddress mac(std::string_view text) {
  auto parsed = parse_mac_address(text);
  if (!parsed) refuse("a MAC address", text);
  return *parsed;
}

Ipv4Address v4(std::string_view text) {
  auto parsed = parse_dotted_ipv4(text);
  if (!parsed) refuse("an IPv4 address", text);
  return *parsed;
}

Ipv6Address v6(std::string_view text) {
  auto parsed = parse_ipv6_text(text);
  if (!parsed) refuse("an IPv6 address", text);
  return *parsed;
}

std::vector<ListedSubnet> listed_subnets(std::string_view list) {
  std::vector<ListedSubnet> subnets;
  // Pieces whose subnet does not parse are dropped without error, unlike the single-address
  // helpers, which throw.
  for (auto& piece : split_subnet_list(list)) {
    if (piece.subnet) subnets.push_back(ListedSubnet{piece.text, *piece.subnet});
  }
  return subnets;
}

}  // namespace mp::test

/*
 * Parses a twelve-digit hex token into a MAC address, reading each byte from two digits, high
 * digit first.
 */
#include "storage/mac_token.hpp"

namespace mp {
namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::optional<MacAddress> parse_hex12_mac(std::string_view token) {
  if (token.size() != 12) return std::nullopt;
  MacAddress mac{};
  for (std::size_t i = 0; i < mac.size(); ++i) {
    const int high = hex_value(token[2 * i]);
    const int low = hex_value(token[2 * i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    // Example: the digits '1' and 'A' give 1*16 + 10 = 26 for that byte.
    mac[i] = static_cast<std::uint8_t>(high * 16 + low);
  }
  return mac;
}

}  // namespace mp

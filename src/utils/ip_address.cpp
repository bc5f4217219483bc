/*
 * Parses IPv4 and IPv6 text into byte arrays in network order through inet_pton, formats IPv4 by
 * hand, and derives and applies netmasks.
 */
#include "utils/ip_address.hpp"

#include <arpa/inet.h>

#include <fmt/format.h>

namespace mp {
namespace {

// inet_pton reads a C string: an embedded NUL would silently cut the text short.
bool usable_for_inet_pton(std::string_view text) {
  return text.find('\0') == std::string_view::npos;
}

}  // namespace

std::optional<Ipv4Address> parse_dotted_ipv4(std::string_view text) {
  if (!usable_for_inet_pton(text)) return std::nullopt;
  // The copy supplies the terminating NUL that inet_pton needs.
  const std::string copy(text);
  Ipv4Address address{};
  if (::inet_pton(AF_INET, copy.c_str(), address.data()) != 1) return std::nullopt;
  return address;
}

std::optional<Ipv6Address> parse_ipv6_text(std::string_view text) {
  if (!usable_for_inet_pton(text)) return std::nullopt;
  const std::string copy(text);
  Ipv6Address address{};
  if (::inet_pton(AF_INET6, copy.c_str(), address.data()) != 1) return std::nullopt;
  return address;
}

std::string format_ipv4(const Ipv4Address& a) {
  // By hand: every device row of the cycle and the device list formats one.
  std::string text;
  text.reserve(15);
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (i > 0) text.push_back('.');
    const unsigned v = a[i];
    // Leading zeros are never written: 7 gives "7", 42 gives "42", 205 gives "205".
    if (v >= 100) text.push_back(static_cast<char>('0' + v / 100));
    if (v >= 10) text.push_back(static_cast<char>('0' + v / 10 % 10));
    text.push_back(static_cast<char>('0' + v % 10));
  }
  return text;
}

Ipv4Address ipv4_netmask(unsigned prefix) {
  // Prefix 24 gives 0xFFFFFF00, which is 255.255.255.0. Zero is handled apart because shifting a
  // 32-bit value by 32 is undefined.
  const unsigned bits = prefix > 32 ? 32 : prefix;
  const std::uint32_t mask = bits == 0 ? 0 : ~std::uint32_t{0} << (32 - bits);
  return {std::uint8_t(mask >> 24), std::uint8_t(mask >> 16), std::uint8_t(mask >> 8),
          std::uint8_t(mask)};
}

Ipv4Address ipv4_and(const Ipv4Address& address, const Ipv4Address& mask) {
  Ipv4Address out{};
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = address[i] & mask[i];
  return out;
}

}  // namespace mp

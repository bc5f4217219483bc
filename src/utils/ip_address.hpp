#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace mp {

// Addresses as their bytes in network order.
using Ipv4Address = std::array<std::uint8_t, 4>;
using Ipv6Address = std::array<std::uint8_t, 16>;

struct Ipv4AddressHash {
  std::size_t operator()(const Ipv4Address& a) const noexcept {
    return (std::size_t(a[0]) << 24) | (std::size_t(a[1]) << 16) | (std::size_t(a[2]) << 8) |
           std::size_t(a[3]);
  }
};

// Four decimal numbers 0 to 255 joined by ".", nothing else (no leading zeros, no blanks).
std::optional<Ipv4Address> parse_dotted_ipv4(std::string_view text);

// The standard IPv6 text forms (no zone index).
std::optional<Ipv6Address> parse_ipv6_text(std::string_view text);

std::string format_ipv4(const Ipv4Address& address);

// The netmask whose top min(prefix, 32) bits are set.
Ipv4Address ipv4_netmask(unsigned prefix);

// Byte-wise address AND mask.
Ipv4Address ipv4_and(const Ipv4Address& address, const Ipv4Address& mask);

}  // namespace mp

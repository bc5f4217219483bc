#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace mp {

// The recommended text form of an IPv6 address (RFC 5952): lower-case hex groups without
// leading zeros, the longest run of two or more zero groups (the first of equal runs) as "::",
// and an IPv4-mapped address as ::ffff:a.b.c.d.
std::string format_ipv6(const std::array<std::uint8_t, 16>& address);

}  // namespace mp

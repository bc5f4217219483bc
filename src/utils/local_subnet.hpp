#pragma once

#include <string_view>
#include <vector>

#include "utils/error.hpp"
#include "utils/ip_address.hpp"

namespace mp {

// An IPv4 subnet that counts as local; `network` is already masked.
struct LocalSubnet {
  Ipv4Address network{};
  Ipv4Address netmask{};
  bool operator==(const LocalSubnet&) const = default;
};

// "a.b.c.d/len" with decimal octets and length (one optional "+" each, no trimming); the
// address is masked. Errors name the faulty piece, e.g. "Invalid IP address octet: 256".
Result<LocalSubnet> parse_ipv4_cidr(std::string_view text);

// The interface's own subnet first, then each comma-separated piece of `additional` (trimmed;
// empty and unparsable pieces skipped), duplicates kept.
std::vector<LocalSubnet> build_local_subnets(const Ipv4Address& address, const Ipv4Address& netmask,
                                             std::string_view additional);

}  // namespace mp

#pragma once

#include <string>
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

// One piece of a comma-separated subnet list: its text (trimmed) and what it parses to.
struct SubnetListPiece {
  std::string text;
  Result<LocalSubnet> subnet;
};

// The pieces of "a.b.c.d/len,..." in order, each trimmed; empty pieces are left out.
std::vector<SubnetListPiece> split_subnet_list(std::string_view list);

// An extra local subnet that parsed, with its text as given (for the log).
struct ListedSubnet {
  std::string text;
  LocalSubnet subnet;
  bool operator==(const ListedSubnet&) const = default;
};

// The interface's own subnet first, then each of `additional`, duplicates kept.
std::vector<LocalSubnet> build_local_subnets(const Ipv4Address& address, const Ipv4Address& netmask,
                                             const std::vector<ListedSubnet>& additional);

}  // namespace mp

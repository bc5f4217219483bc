#include "utils/local_subnet.hpp"

#include <fmt/format.h>

#include "utils/decimal.hpp"
#include "utils/text.hpp"

namespace mp {

// Parses IPv4 subnets. parse_ipv4_cidr checks the address/prefix shape piece by piece and masks
// the address. split_subnet_list runs it over each trimmed comma-separated piece, keeping failures
// beside their text, and build_local_subnets puts the interface's own network before the listed
// ones.
Result<LocalSubnet> parse_ipv4_cidr(std::string_view text) {
  const auto halves = split(text, '/');
  if (halves.size() != 2) {
    return fail("Invalid CIDR format, expected IP/prefix (e.g., 192.168.2.0/24)");
  }
  const auto octets = split(halves[0], '.');
  if (octets.size() != 4) return fail("Invalid IP address format");
  Ipv4Address address{};
  for (std::size_t i = 0; i < octets.size(); ++i) {
    const auto octet = parse_integer<std::uint8_t>(octets[i]);
    if (!octet) return fail(fmt::format("Invalid IP address octet: {}", octets[i]));
    address[i] = *octet;
  }
  const auto prefix = parse_integer<std::uint8_t>(halves[1]);
  if (!prefix) return fail(fmt::format("Invalid prefix length: {}", halves[1]));
  // Refuses 33 and above, so ipv4_netmask only sees 0 to 32.
  if (*prefix > 32) return fail("Prefix length must be between 0 and 32");
  const auto netmask = ipv4_netmask(*prefix);
  return LocalSubnet{ipv4_and(address, netmask), netmask};
}

std::vector<SubnetListPiece> split_subnet_list(std::string_view list) {
  std::vector<SubnetListPiece> pieces;
  for (const auto raw : split(list, ',')) {
    const auto piece = trim(raw);
    // Empty pieces, as from "a,,b" or a trailing comma, are dropped before parsing.
    if (piece.empty()) continue;
    pieces.push_back(SubnetListPiece{std::string(piece), parse_ipv4_cidr(piece)});
  }
  return pieces;
}

std::vector<LocalSubnet> build_local_subnets(const Ipv4Address& address, const Ipv4Address& netmask,
                                             const std::vector<ListedSubnet>& additional) {
  std::vector<LocalSubnet> subnets{LocalSubnet{ipv4_and(address, netmask), netmask}};
  for (const auto& listed : additional) subnets.push_back(listed.subnet);
  return subnets;
}

}  // namespace mp

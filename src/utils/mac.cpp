#include "utils/mac.hpp"

#include <fmt/format.h>

#include "utils/decimal.hpp"

namespace mp {

std::string format_mac(const MacAddress& m) {
  return fmt::format("{:02x}:{:02x}:{:02x}:{:02x}:{:02x}:{:02x}", m[0], m[1], m[2], m[3], m[4],
                     m[5]);
}

Result<MacAddress> parse_mac_address(std::string_view text) {
  std::array<std::string_view, 6> pieces;
  std::size_t count = 0;
  std::size_t start = 0;
  while (true) {
    const auto colon = text.find(':', start);
    if (count == pieces.size()) return fail(fmt::format("Invalid MAC address format: {}", text));
    pieces[count++] = text.substr(start, colon == std::string_view::npos ? colon : colon - start);
    if (colon == std::string_view::npos) break;
    start = colon + 1;
  }
  if (count != pieces.size()) return fail(fmt::format("Invalid MAC address format: {}", text));
  MacAddress mac{};
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    auto byte = parse_integer<std::uint8_t>(pieces[i], 16);
    if (!byte) return fail(byte.error());
    mac[i] = *byte;
  }
  return mac;
}

}  // namespace mp

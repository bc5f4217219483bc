#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "utils/error.hpp"

namespace mp {

using MacAddress = std::array<std::uint8_t, 6>;

// "0a:1b:2c:3d:4e:5f": six two-digit lower-case hex groups joined by ":".
std::string format_mac(const MacAddress& mac);

// Six ":"-separated hex pieces (either case, one optional "+", leading zeros allowed, one digit
// accepted). Errors: "Invalid MAC address format: {}" or the standard integer-parse texts.
Result<MacAddress> parse_mac_address(std::string_view text);

}  // namespace mp

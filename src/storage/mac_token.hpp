#pragma once

#include <optional>
#include <string_view>

#include "utils/mac.hpp"

namespace mp {

// Twelve ASCII hex digits of either case, two per byte, first byte first ("001A2b3c4d5e");
// none for anything else, non-ASCII bytes included.
std::optional<MacAddress> parse_hex12_mac(std::string_view token);

}  // namespace mp

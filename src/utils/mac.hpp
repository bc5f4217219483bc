#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "utils/error.hpp"

namespace mp {

using MacAddress = std::array<std::uint8_t, 6>;

// The six bytes as one number, first byte highest: its order is the order of `<` on the bytes.
inline std::uint64_t mac_number(const MacAddress& m) {
  return (std::uint64_t{m[0]} << 40) | (std::uint64_t{m[1]} << 32) | (std::uint64_t{m[2]} << 24) |
         (std::uint64_t{m[3]} << 16) | (std::uint64_t{m[4]} << 8) | std::uint64_t{m[5]};
}

// `a < b` without a call to memcmp, for walks that compare many MACs.
inline bool mac_less(const MacAddress& a, const MacAddress& b) {
  return mac_number(a) < mac_number(b);
}

// "0a:1b:2c:3d:4e:5f": six two-digit lower-case hex groups joined by ":".
std::string format_mac(const MacAddress& mac);

// Six ":"-separated hex pieces (either case, one optional "+", leading zeros allowed, one digit
// accepted). Errors: "Invalid MAC address format: {}" or the standard integer-parse texts.
Result<MacAddress> parse_mac_address(std::string_view text);

// "001a2b3c4d5e": twelve lower-case hex digits, no separators (ring-file names, JSON keys).
std::string mac_to_hex(const MacAddress& mac);

// Exactly twelve hex digits (either case), two per byte, first byte first; none otherwise.
std::optional<MacAddress> parse_hex_mac(std::string_view text);

// Six ":"-separated parts, each a hex byte (one optional "+", leading zeros allowed).
// Errors: "Invalid MAC address format" (not six parts), or "Invalid MAC segment '{}': not hex"
// (the part as written) caused by the integer-parse text.
Result<MacAddress> parse_colon_mac(std::string_view text);

}  // namespace mp

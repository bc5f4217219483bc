/*
 * Formats and parses six-byte MAC addresses. One hand-written hex writer serves both the colon
 * form and the bare twelve-digit form. Three parsers cover a fixed six-slot colon split with
 * formatted errors, a strict twelve-digit form, and a vector-based colon split whose errors carry
 * the failing part.
 */
#include "utils/mac.hpp"

#include <cctype>
#include <vector>

#include <fmt/format.h>

#include "utils/decimal.hpp"

namespace mp {

namespace {

// The six bytes as lower-case hex pairs, `separator` between them when it is not NUL. Written
// by hand: the traffic cycle and the device list format every device's MAC each time.
std::string hex_pairs(const MacAddress& m, char separator) {
  constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  // 17 is six pairs plus five separators, and 12 is the pairs alone.
  text.reserve(separator != '\0' ? 17 : 12);
  for (std::size_t i = 0; i < m.size(); ++i) {
    if (i > 0 && separator != '\0') text.push_back(separator);
    text.push_back(kDigits[m[i] >> 4]);
    text.push_back(kDigits[m[i] & 0x0f]);
  }
  return text;
}

}  // namespace

std::string format_mac(const MacAddress& m) {
  return hex_pairs(m, ':');
}

Result<MacAddress> parse_mac_address(std::string_view text) {
  std::array<std::string_view, 6> pieces;
  std::size_t count = 0;
  std::size_t start = 0;
  while (true) {
    const auto colon = text.find(':', start);
    // A seventh piece stops the split at once, so "1:2:3:4:5:6:7" fails without reading further.
    if (count == pieces.size()) return fail(fmt::format("Invalid MAC address format: {}", text));
    pieces[count++] = text.substr(start, colon == std::string_view::npos ? colon : colon - start);
    if (colon == std::string_view::npos) break;
    start = colon + 1;
  }
  // Fewer than six pieces, such as "1:2:3", fail here; an empty text yields one empty piece.
  if (count != pieces.size()) return fail(fmt::format("Invalid MAC address format: {}", text));
  MacAddress mac{};
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    auto byte = parse_integer<std::uint8_t>(pieces[i], 16);
    // A piece that does not parse as a hex byte returns the integer parser's error unchanged.
    if (!byte) return fail(byte.error());
    mac[i] = *byte;
  }
  return mac;
}

std::string mac_to_hex(const MacAddress& m) {
  return hex_pairs(m, '\0');
}

std::optional<MacAddress> parse_hex_mac(std::string_view text) {
  // The length is checked first, so every two-character substr below is complete.
  if (text.size() != 12) return std::nullopt;
  MacAddress mac{};
  for (std::size_t i = 0; i < mac.size(); ++i) {
    const auto pair = text.substr(i * 2, 2);
    // parse_integer would let a "+" through; a byte pair here is two hex digits exactly.
    if (!std::isxdigit(static_cast<unsigned char>(pair[0])) ||
        !std::isxdigit(static_cast<unsigned char>(pair[1]))) {
      return std::nullopt;
    }
    // Dereferenced without a check, because both characters were just confirmed as hex digits.
    mac[i] = *parse_integer<std::uint8_t>(pair, 16);
  }
  return mac;
}

Result<MacAddress> parse_colon_mac(std::string_view text) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const auto colon = text.find(':', start);
    parts.push_back(text.substr(start, colon == std::string_view::npos ? colon : colon - start));
    if (colon == std::string_view::npos) break;
    start = colon + 1;
  }
  // Unlike parse_mac_address, every part is collected before the count is checked.
  if (parts.size() != 6) return fail("Invalid MAC address format");
  MacAddress mac{};
  for (std::size_t i = 0; i < mac.size(); ++i) {
    auto byte = parse_integer<std::uint8_t>(parts[i], 16);
    if (!byte) {
      return std::unexpected(
          Error(byte.error()).context(fmt::format("Invalid MAC segment '{}': not hex", parts[i])));
    }
    mac[i] = *byte;
  }
  return mac;
}

}  // namespace mp

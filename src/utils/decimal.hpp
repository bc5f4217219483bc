#pragma once

#include <concepts>
#include <cstdint>
#include <expected>
#include <limits>
#include <string>
#include <string_view>

namespace mp {

// The standard integer-parse error texts, quoted by several file formats and replies.
inline constexpr std::string_view kIntEmpty = "cannot parse integer from empty string";
inline constexpr std::string_view kIntInvalidDigit = "invalid digit found in string";
inline constexpr std::string_view kIntTooLarge = "number too large to fit in target type";
inline constexpr std::string_view kIntTooSmall = "number too small to fit in target type";

// Strict integer parsing: an optional "+" (or "-" for signed types), then one or more digits
// of the radix, nothing else; leading zeros allowed; no whitespace, no "0x", no wrapping.
// The error is one of the four texts above.
template <std::integral T>
std::expected<T, std::string> parse_integer(std::string_view text, unsigned radix = 10) {
  if (text.empty()) return std::unexpected(std::string(kIntEmpty));
  bool negative = false;
  if (text.front() == '+' || text.front() == '-') {
    negative = text.front() == '-';
    if (negative && !std::numeric_limits<T>::is_signed) {
      // A lone "-" and "-5" are both invalid digits for an unsigned type.
      return std::unexpected(std::string(kIntInvalidDigit));
    }
    text.remove_prefix(1);
    if (text.empty()) return std::unexpected(std::string(kIntInvalidDigit));
  }
  using Wide = std::conditional_t<std::numeric_limits<T>::is_signed, std::int64_t, std::uint64_t>;
  using Acc = unsigned __int128;
  const Acc limit = negative ? Acc(-(static_cast<__int128>(std::numeric_limits<T>::min())))
                             : Acc(std::numeric_limits<T>::max());
  Acc value = 0;
  bool overflow = false;
  for (char c : text) {
    unsigned digit;
    if (c >= '0' && c <= '9') {
      digit = unsigned(c - '0');
    } else if (c >= 'a' && c <= 'z') {
      digit = unsigned(c - 'a') + 10;
    } else if (c >= 'A' && c <= 'Z') {
      digit = unsigned(c - 'A') + 10;
    } else {
      return std::unexpected(std::string(kIntInvalidDigit));
    }
    if (digit >= radix) return std::unexpected(std::string(kIntInvalidDigit));
    if (!overflow) {
      value = value * radix + digit;
      if (value > limit) overflow = true;
    }
  }
  if (overflow) {
    return std::unexpected(std::string(negative ? kIntTooSmall : kIntTooLarge));
  }
  if (negative) return static_cast<T>(-static_cast<__int128>(value));
  return static_cast<T>(static_cast<Wide>(value));
}

}  // namespace mp

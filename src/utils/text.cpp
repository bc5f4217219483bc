/*
 * Trims and splits text under two whitespace rules. The Unicode rule decodes UTF-8 code points and
 * tests each one with is_unicode_whitespace: whitespace_at scans forward and whitespace_before
 * scans backward, so a multi-byte space such as U+3000 is stepped over whole. The ASCII rule uses
 * string_view searches over kAsciiSpace. Every result is a view into the caller's text, so it is
 * only valid while that text lives.
 */
#include "utils/text.hpp"

namespace mp {
namespace {

// The ASCII functions never look at bytes of 0x80 or above, so the two bytes of a UTF-8 no-break
// space stay inside a field.
constexpr std::string_view kAsciiSpace = " \t\n\v\f\r";

// Decodes one code point of valid-looking UTF-8 at `pos`; malformed bytes decode as
// themselves (never whitespace), so the caller always advances.
char32_t decode_at(std::string_view text, std::size_t pos, std::size_t& length) {
  const auto byte = static_cast<unsigned char>(text[pos]);
  auto continuation = [&](std::size_t i) {
    return pos + i < text.size() && (static_cast<unsigned char>(text[pos + i]) & 0xC0) == 0x80;
  };
  auto bits = [&](std::size_t i) {
    return static_cast<char32_t>(static_cast<unsigned char>(text[pos + i]) & 0x3F);
  };
  // Lead bytes are matched by their top bits (110, 1110, 11110) and need that many continuation
  // bytes inside the text. Anything else, including a stray continuation byte, gives U+FFFD with
  // length 1, which is not whitespace, so the scans still move on one byte.
  if (byte < 0x80) {
    length = 1;
    return byte;
  }
  if ((byte & 0xE0) == 0xC0 && continuation(1)) {
    length = 2;
    return (static_cast<char32_t>(byte & 0x1F) << 6) | bits(1);
  }
  if ((byte & 0xF0) == 0xE0 && continuation(1) && continuation(2)) {
    length = 3;
    // For U+3000, encoded E3 80 80, this gives (0x03 << 12) | (0 << 6) | 0 = 0x3000.
    return (static_cast<char32_t>(byte & 0x0F) << 12) | (bits(1) << 6) | bits(2);
  }
  if ((byte & 0xF8) == 0xF0 && continuation(1) && continuation(2) && continuation(3)) {
    length = 4;
    return (static_cast<char32_t>(byte & 0x07) << 18) | (bits(1) << 12) | (bits(2) << 6) | bits(3);
  }
  length = 1;
  return 0xFFFD;
}

// Length of the whitespace code point starting at `pos`, or 0.
std::size_t whitespace_at(std::string_view text, std::size_t pos) {
  std::size_t length = 0;
  const char32_t c = decode_at(text, pos, length);
  return is_unicode_whitespace(c) ? length : 0;
}

// Length of the whitespace code point ending just before `end`, or 0.
std::size_t whitespace_before(std::string_view text, std::size_t end) {
  // Requires end > 0, which trim ensures by looping only while end > begin. It steps back to the
  // lead byte of the last code point and decodes forward. The result counts only if it ends
  // exactly at `end`, so a cut-off sequence is never whitespace.
  std::size_t start = end - 1;
  // Stops after three continuation bytes, the most a four-byte sequence has.
  while (start > 0 && end - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) {
    --start;
  }
  std::size_t length = 0;
  const char32_t c = decode_at(text, start, length);
  return (start + length == end && is_unicode_whitespace(c)) ? length : 0;
}

}  // namespace

bool is_unicode_whitespace(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

std::string_view trim(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    const auto length = whitespace_at(text, begin);
    if (length == 0) break;
    begin += length;
  }
  std::size_t end = text.size();
  // The backward scan stops at `begin`, so all-whitespace text yields an empty view.
  while (end > begin) {
    const auto length = whitespace_before(text, end);
    if (length == 0) break;
    end -= length;
  }
  return text.substr(begin, end - begin);
}

std::vector<std::string_view> split_whitespace(std::string_view text) {
  std::vector<std::string_view> tokens;
  std::size_t pos = 0;
  std::size_t token_start = std::string_view::npos;
  while (pos < text.size()) {
    const auto length = whitespace_at(text, pos);
    if (length > 0) {
      if (token_start != std::string_view::npos) {
        tokens.push_back(text.substr(token_start, pos - token_start));
        token_start = std::string_view::npos;
      }
      pos += length;
    } else {
      if (token_start == std::string_view::npos) token_start = pos;
      // Non-whitespace advances one byte, so the later bytes of a multi-byte code point join the
      // token already started.
      ++pos;
    }
  }
  // Adds the token that runs to the end of the text, if any.
  if (token_start != std::string_view::npos) tokens.push_back(text.substr(token_start));
  return tokens;
}

std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  // Empty text gives one empty piece, and "a," gives "a" and "".
  while (true) {
    const auto end = text.find(separator, start);
    if (end == std::string_view::npos) {
      pieces.push_back(text.substr(start));
      return pieces;
    }
    pieces.push_back(text.substr(start, end - start));
    start = end + 1;
  }
}

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  // Stops once start reaches the size, so "a\r\n\nb" gives "a", "", "b" with no empty line after a
  // final line feed.
  while (start < text.size()) {
    auto end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    auto line = text.substr(start, end - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    start = end + 1;
  }
  return lines;
}

std::string_view trim_ascii(std::string_view text) {
  const auto first = text.find_first_not_of(kAsciiSpace);
  // Empty or all-whitespace text returns an empty view.
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kAsciiSpace) - first + 1);
}

std::vector<std::string_view> split_ascii_whitespace(std::string_view text) {
  std::vector<std::string_view> fields;
  std::size_t pos = 0;
  while (true) {
    const auto first = text.find_first_not_of(kAsciiSpace, pos);
    if (first == std::string_view::npos) break;
    auto last = text.find_first_of(kAsciiSpace, first);
    if (last == std::string_view::npos) last = text.size();
    fields.push_back(text.substr(first, last - first));
    pos = last;
  }
  return fields;
}

}  // namespace mp

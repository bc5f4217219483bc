/*
 * Validates and repairs UTF-8 through one scanner, valid_sequence, called at each position.
 * utf8_lossy copies valid sequences and writes U+FFFD for each maximal invalid subpart.
 * is_valid_utf8 stops at the first failure, and describe_invalid_utf8 turns that failure into a
 * message with its byte index.
 */
#include "utils/utf8.hpp"

namespace mp {
namespace {

// Length of the valid UTF-8 sequence starting at `i`, or 0 with `bad` set to the length of the
// maximal invalid subpart to replace.
std::size_t valid_sequence(std::string_view s, std::size_t i, std::size_t& bad) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  bad = 1;
  if (c < 0x80) return 1;
  std::size_t need;
  // Only the first continuation byte is bounded: E0 needs A0 or more and F0 needs 90 or more,
  // ruling out overlong forms. ED allows at most 9F, ruling out surrogates, and F4 at most 8F,
  // staying at or below U+10FFFF. C0, C1 and F5 to FF are rejected at once.
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    need = 1;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 2;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 3;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  for (std::size_t k = 1; k <= need; ++k) {
    // bad = k covers the lead and the good continuations before it. For E2 82 41, bad is 2, so one
    // U+FFFD replaces E2 82 and 41 is read next.
    if (i + k >= s.size()) {
      bad = k;
      return 0;
    }
    const unsigned char x = b(i + k);
    const unsigned char l = k == 1 ? lo : 0x80;
    const unsigned char h = k == 1 ? hi : 0xBF;
    if (x < l || x > h) {
      bad = k;
      return 0;
    }
  }
  return need + 1;
}

}  // namespace

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    std::size_t bad = 0;
    const std::size_t n = valid_sequence(bytes, i, bad);
    if (n > 0) {
      out.append(bytes.substr(i, n));
      i += n;
    } else {
      out.append("\xEF\xBF\xBD");
      i += bad;
    }
  }
  return out;
}

bool is_valid_utf8(std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    std::size_t bad = 0;
    const std::size_t n = valid_sequence(bytes, i, bad);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::optional<std::string> describe_invalid_utf8(std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    std::size_t bad = 0;
    const std::size_t n = valid_sequence(bytes, i, bad);
    if (n == 0) {
      // A valid lead byte whose sequence runs past the end is cut short, not wrong.
      const auto lead = static_cast<unsigned char>(bytes[i]);
      // When i + bad equals the size, every byte after the lead was acceptable and the text simply
      // ended.
      if (lead >= 0xC2 && lead <= 0xF4 && i + bad == bytes.size()) {
        return "incomplete utf-8 byte sequence from index " + std::to_string(i);
      }
      return "invalid utf-8 sequence of " + std::to_string(bad) + " bytes from index " +
             std::to_string(i);
    }
    i += n;
  }
  return std::nullopt;
}

}  // namespace mp

#include "utils/unicode_case.hpp"

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <span>

namespace mp {
namespace {

// Code points first..last, every `step`, map to themselves plus `delta`.
struct CaseRun {
  char32_t first;
  char32_t last;
  std::uint8_t step;
  std::int32_t delta;
};

// A code point whose mapping is more than one code point, as UTF-8.
struct CaseExpansion {
  char32_t code_point;
  const char* utf8;
};

#include "utils/unicode_case_tables.inc"

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// The code point at the front of `text` and its length in bytes, or length 0 when the bytes
// there are not a well-formed UTF-8 sequence.
std::pair<char32_t, std::size_t> decode_code_point(std::string_view text) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(0);
  std::size_t length = 0;
  char32_t cp = 0;
  char32_t least = 0;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2, cp = lead & 0x1F, least = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, cp = lead & 0x0F, least = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, cp = lead & 0x07, least = 0x10000;
  } else {
    return {0, 0};
  }
  if (text.size() < length) return {0, 0};
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return {0, 0};
    cp = (cp << 6) | (byte(i) & 0x3F);
  }
  if (cp < least || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {0, 0};
  return {cp, length};
}

void append_mapped(std::string& out, char32_t cp, std::span<const CaseRun> runs,
                   std::span<const CaseExpansion> expansions) {
  const auto expansion =
      std::lower_bound(expansions.begin(), expansions.end(), cp,
                       [](const CaseExpansion& e, char32_t value) { return e.code_point < value; });
  if (expansion != expansions.end() && expansion->code_point == cp) {
    out += expansion->utf8;
    return;
  }
  // The last run starting at or before `cp`; runs never interleave.
  const auto after =
      std::upper_bound(runs.begin(), runs.end(), cp,
                       [](char32_t value, const CaseRun& r) { return value < r.first; });
  if (after != runs.begin()) {
    const CaseRun& run = *std::prev(after);
    if (cp <= run.last && (cp - run.first) % run.step == 0) {
      append_utf8(out, static_cast<char32_t>(static_cast<std::int32_t>(cp) + run.delta));
      return;
    }
  }
  append_utf8(out, cp);
}

std::string map_case(std::string_view text, std::span<const CaseRun> runs,
                     std::span<const CaseExpansion> expansions) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    const auto c = static_cast<unsigned char>(text.front());
    if (c < 0x80) {
      // ASCII maps only within the first run (A-Z or a-z), and most texts are ASCII.
      const CaseRun& letters = runs.front();
      out += static_cast<char>(c >= letters.first && c <= letters.last ? c + letters.delta : c);
      text.remove_prefix(1);
      continue;
    }
    const auto [cp, length] = decode_code_point(text);
    if (length == 0) {
      out += text.front();
      text.remove_prefix(1);
      continue;
    }
    append_mapped(out, cp, runs, expansions);
    text.remove_prefix(length);
  }
  return out;
}

}  // namespace

std::string unicode_lower(std::string_view text) {
  return map_case(text, kLowerRuns, kLowerExpansions);
}

std::string unicode_upper(std::string_view text) {
  return map_case(text, kUpperRuns, kUpperExpansions);
}

}  // namespace mp

/*
 * Lower-cases ASCII letters byte by byte and replaces each kKelvinSign sequence with "k", copying
 * every other byte unchanged.
 */
#include "utils/keyword.hpp"

namespace mp {

std::string fold_keyword(std::string_view text) {
  static constexpr std::string_view kKelvinSign = "\xE2\x84\xAA";
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text.substr(i, kKelvinSign.size()) == kKelvinSign) {
      out += 'k';
      // Skips the sequence's remaining bytes; the loop's ++i takes the last step.
      i += kKelvinSign.size() - 1;
      continue;
    }
    const char c = text[i];
    out += (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
  }
  return out;
}

}  // namespace mp

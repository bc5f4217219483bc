/*
 * Appends `text` to `out` as a quoted JSON string, first replacing invalid UTF-8 through
 * utf8_lossy, then escaping quotes, backslashes and control characters.
 */
#include "web/json_text.hpp"

#include "utils/utf8.hpp"

namespace mp {

void append_json_string(std::string& out, std::string_view text) {
  // Owns the repaired copy, so that `text` can view it until the loop ends.
  std::string repaired;
  if (!is_valid_utf8(text)) {
    repaired = utf8_lossy(text);
    text = repaired;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (const char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          out += "\\u00";
          out += kHex[(c >> 4) & 0xf];
          out += kHex[c & 0xf];
        } else {
          out += c;
        }
    }
  }
  out += '"';
}

}  // namespace mp

/*
 * Creates random UUIDs through libuuid and recognises UUID text by its shape alone. The urn and
 * braced forms are unwrapped and checked as the hyphenated form, and is_simple covers the bare
 * 32-digit form.
 */
#include "utils/uuid.hpp"

#include <uuid/uuid.h>

namespace mp {
namespace {

bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool is_hyphenated(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Hyphens sit at 8, 13, 18 and 23, the 8-4-4-4-12 grouping, and every other place must be a
    // hex digit.
    const bool hyphen_place = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphen_place ? text[i] != '-' : !is_hex(text[i])) return false;
  }
  return true;
}

bool is_simple(std::string_view text) {
  if (text.size() != 32) return false;
  for (char c : text) {
    if (!is_hex(c)) return false;
  }
  return true;
}

}  // namespace

std::string new_uuid_v4() {
  uuid_t raw;
  ::uuid_generate_random(raw);
  char text[37];
  ::uuid_unparse_lower(raw, text);
  return std::string(text, 36);
}

bool is_uuid_text(std::string_view text) {
  static constexpr std::string_view kUrn = "urn:uuid:";
  if (text.starts_with(kUrn)) return is_hyphenated(text.substr(kUrn.size()));
  if (text.size() == 38 && text.front() == '{' && text.back() == '}') {
    return is_hyphenated(text.substr(1, 36));
  }
  return is_hyphenated(text) || is_simple(text);
}

}  // namespace mp

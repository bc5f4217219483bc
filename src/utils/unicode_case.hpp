#pragma once

#include <string>
#include <string_view>

namespace mp {

// The Unicode lower-case and upper-case mappings of a UTF-8 text, the same on every system
// whatever its locale: full mappings (İ lowers to "i̇", ß uppers to "SS"), without the
// context rule of the final sigma (Σ always lowers to σ). Bytes that are not UTF-8 are kept.
std::string unicode_lower(std::string_view text);
std::string unicode_upper(std::string_view text);

}  // namespace mp

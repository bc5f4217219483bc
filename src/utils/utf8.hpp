#pragma once

#include <string>
#include <string_view>

namespace mp {

// Decodes bytes as UTF-8, replacing each invalid sequence (maximal subpart) with U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// True when the bytes are valid UTF-8.
bool is_valid_utf8(std::string_view bytes);

}  // namespace mp

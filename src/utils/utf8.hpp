#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace mp {

// Decodes bytes as UTF-8, replacing each invalid sequence (maximal subpart) with U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// True when the bytes are valid UTF-8.
bool is_valid_utf8(std::string_view bytes);

// Describes the first invalid sequence ("invalid utf-8 sequence of 1 bytes from index 3", or
// "incomplete utf-8 byte sequence from index 3" when the bytes end inside a sequence), or
// nothing when the bytes are valid UTF-8.
std::optional<std::string> describe_invalid_utf8(std::string_view bytes);

}  // namespace mp

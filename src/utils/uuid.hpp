#pragma once

#include <string>
#include <string_view>

namespace mp {

// A new random (version 4) UUID as 36 lower-case hyphenated characters.
std::string new_uuid_v4();

// True for the four text forms of a UUID: 36-character hyphenated, 32 bare hex digits,
// hyphenated in braces, and hyphenated behind "urn:uuid:". Hex digits of either case.
bool is_uuid_text(std::string_view text);

}  // namespace mp

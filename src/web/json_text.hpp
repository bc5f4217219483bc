#pragma once

#include <string>
#include <string_view>

namespace mp {

// Appends `text` as a JSON string: quotes, backslashes and control characters escaped, invalid
// UTF-8 replaced by U+FFFD, everything else as it stands (the same bytes the JSON library
// writes, so hand-written bodies and library ones agree).
void append_json_string(std::string& out, std::string_view text);

}  // namespace mp

#pragma once

#include <string>
#include <string_view>

namespace mp {

// Text taken from a packet (names, TXT strings, the summaries built from them) made safe for
// one log line: control characters (C0, DEL and the C1 range) become \xNN or \u{NN}, so a
// crafted packet cannot forge or break lines. Everything else stands as it is.
std::string escape_for_log(std::string_view text);

}  // namespace mp

#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "modules/traffic/files/rate_limit_settings_file.hpp"
#include "utils/mac.hpp"

namespace mp {

// The settings held by the text of rate_limit_policy.txt, read leniently by position:
// line 1 "1"/"on"/"yes"/"true" (any case) enables the whitelist, line 2 holds the default
// receive and transmit limits (both or neither), line 3 the whitelist as a "," list in which
// pieces that are not MACs are passed over. Anything unreadable reads as off, 0 or empty.
RateLimitSettings parse_rate_limit_settings(std::string_view text);

}  // namespace mp

#pragma once

#include <cstddef>
#include <string_view>

#include "utils/error.hpp"
#include "utils/mac.hpp"

namespace mp {

// A MAC token of the daemon's text files (schedule, legacy rate limits, whitelist): a token
// with ':' is read by parse_colon_mac and fails with its error; a 12-byte token without ':'
// must be six pairs of ASCII hex digits, else "invalid mac hex at line {line}"; any other token
// fails with "invalid mac format at line {line}". `line` counts from 1.
Result<MacAddress> parse_mac_token(std::string_view token, std::size_t line);

}  // namespace mp

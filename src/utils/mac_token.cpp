/*
 * Picks a MAC parser by the token's shape and adds the line number to the errors it writes itself.
 */
#include "utils/mac_token.hpp"

#include <fmt/format.h>

namespace mp {

Result<MacAddress> parse_mac_token(std::string_view token, std::size_t line) {
  if (token.find(':') != std::string_view::npos) return parse_colon_mac(token);
  if (token.size() == 12) {
    if (auto mac = parse_hex_mac(token)) return *mac;
    return fail(fmt::format("invalid mac hex at line {}", line));
  }
  return fail(fmt::format("invalid mac format at line {}", line));
}

}  // namespace mp

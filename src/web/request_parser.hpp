#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "utils/error.hpp"
#include "web/http_message.hpp"

namespace mp {

// Turns the bytes of one request into an HttpRequest: "Empty request" when there is no line,
// "Invalid request line" when the first line holds fewer than two words. Any bytes are
// accepted; invalid UTF-8 is replaced, so a body may carry anything.
Result<HttpRequest> parse_http_request(std::string_view bytes);

// "key=value" per query pair, in the map's order (for the request's debug line).
std::vector<std::string> format_query_params(const std::map<std::string, std::string>& params);

}  // namespace mp

#pragma once

#include <span>
#include <string_view>

#include <asio/awaitable.hpp>

#include "utils/error.hpp"
#include "web/http_message.hpp"
#include "web/web_server_state.hpp"

namespace mp {

// Picks the handler for one request: the fixed /api/v1 routes first, then the first module
// whose path prefixes match, else the plain-text 404. A handler's error is returned as is
// (the connection answers it with 500).
asio::awaitable<Result<HttpResponse>> route_request(const HttpRequest& request,
                                                    const WebServerState& state);

// The fixed path prefixes of a module kind, in list order.
std::span<const std::string_view> module_path_prefixes(const ModuleApiContext& context);

}  // namespace mp

#pragma once

#include <asio/awaitable.hpp>

#include "monitor/module_api_context.hpp"
#include "utils/error.hpp"
#include "web/http_message.hpp"
#include "web/web_server_state.hpp"

namespace mp {

// The traffic module's entry into the API: picks the handler by exact path and method, answers
// 405 for a served path with another method and the plain-text 404 for any other path, and
// refuses a missing body ("Missing request body") where the route needs one.
asio::awaitable<Result<HttpResponse>> handle_traffic_request(const HttpRequest& request,
                                                             const TrafficApiContext& traffic,
                                                             const WebServerState& state);

}  // namespace mp

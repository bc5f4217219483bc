#pragma once

#include <span>
#include <string_view>
#include <variant>

#include <asio/awaitable.hpp>

#include "modules/module_api_context.hpp"
#include "utils/error.hpp"
#include "web/http_message.hpp"
#include "web/web_server_state.hpp"

namespace mp {

using TrafficHandler = Result<HttpResponse> (*)(const HttpRequest&, const TrafficApiContext&);

// One row of the traffic route table: an exact method and path.
struct TrafficRoute {
  std::string_view method;
  std::string_view path;
  TrafficHandler handler;
  bool body_required;
  // Handlers that write files or wait on slow locks run on the blocking pool.
  bool blocking;
};

// What the route table makes of a request, before any handler runs.
struct MissingRequestBody {};
struct MethodNotAllowed {};
struct NoTrafficRoute {};
using TrafficRouteChoice =
    std::variant<const TrafficRoute*, MissingRequestBody, MethodNotAllowed, NoTrafficRoute>;

// Exact path and method; a path of the table with another method is MethodNotAllowed, any
// other path NoTrafficRoute; a route that needs a body refuses a request without a blank line.
TrafficRouteChoice choose_traffic_route(std::span<const TrafficRoute> routes,
                                        const HttpRequest& request);

// The traffic module's entry into the API: the handler of choose_traffic_route over the built
// routes, 405 "Method not allowed", the plain-text 404, or the error "Missing request body"
// (which the connection answers with 500).
asio::awaitable<Result<HttpResponse>> handle_traffic_request(const HttpRequest& request,
                                                             const TrafficApiContext& traffic,
                                                             const WebServerState& state);

}  // namespace mp

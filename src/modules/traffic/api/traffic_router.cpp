/*
 * Dispatches a traffic API request through a fixed route table. choose_traffic_route classifies
 * the request without running anything. handle_traffic_request turns each non-route outcome into
 * its reply. Otherwise it runs the chosen handler: on the blocking pool when the route is marked
 * blocking and a pool exists, or inline when it is not.
 */
#include "modules/traffic/api/traffic_router.hpp"

#include <array>

#include "modules/traffic/api/traffic_devices.hpp"
#include "runtime/blocking.hpp"
#include "web/api_response.hpp"

namespace mp {
namespace {

// Only the routes whose handlers are built; the others answer like any unknown path.
constexpr std::array<TrafficRoute, 1> kTrafficRoutes = {{
    {"GET", "/api/traffic/devices", handle_get_traffic_devices, false, false},
}};

}  // namespace

TrafficRouteChoice choose_traffic_route(std::span<const TrafficRoute> routes,
                                        const HttpRequest& request) {
  bool path_known = false;
  for (const auto& route : routes) {
    if (route.path != request.path) continue;
    // The path match is recorded before the method check, so a later miss on method becomes 405
    // rather than 404.
    path_known = true;
    if (route.method != request.method) continue;
    // The body check runs only after path and method both match, so a wrong method on a body route
    // still gets 405.
    if (route.body_required && !request.body) return MissingRequestBody{};
    return &route;
  }
  if (path_known) return MethodNotAllowed{};
  return NoTrafficRoute{};
}

asio::awaitable<Result<HttpResponse>> handle_traffic_request(const HttpRequest& request,
                                                             const TrafficApiContext& traffic,
                                                             const WebServerState& state) {
  const auto choice = choose_traffic_route(kTrafficRoutes, request);
  if (std::holds_alternative<MissingRequestBody>(choice)) co_return fail("Missing request body");
  if (std::holds_alternative<MethodNotAllowed>(choice)) {
    co_return error_response(405, "Method not allowed");
  }
  if (std::holds_alternative<NoTrafficRoute>(choice)) co_return not_found_response();
  const TrafficRoute& route = *std::get<const TrafficRoute*>(choice);
  // Without a pool, a blocking route runs inline on the current thread instead of failing.
  if (route.blocking && state.blocking_pool) {
    co_return co_await run_blocking(*state.blocking_pool,
                                    [&] { return route.handler(request, traffic); });
  }
  co_return route.handler(request, traffic);
}

}  // namespace mp

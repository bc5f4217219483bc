#include "api/traffic_router.hpp"

#include <array>
#include <string_view>

#include "api/api_response.hpp"
#include "api/traffic_devices.hpp"
#include "utils/blocking.hpp"

namespace mp {
namespace {

using TrafficHandler = Result<HttpResponse> (*)(const HttpRequest&, const TrafficApiContext&);

struct TrafficRoute {
  std::string_view method;
  std::string_view path;
  TrafficHandler handler;
  bool body_required;
  // Handlers that write files or wait on slow locks run on the blocking pool.
  bool blocking;
};

// Only the routes whose handlers are built; the others answer like any unknown path.
constexpr std::array<TrafficRoute, 1> kTrafficRoutes = {{
    {"GET", "/api/traffic/devices", handle_get_traffic_devices, false, false},
}};

}  // namespace

asio::awaitable<Result<HttpResponse>> handle_traffic_request(const HttpRequest& request,
                                                             const TrafficApiContext& traffic,
                                                             const WebServerState& state) {
  bool path_known = false;
  for (const auto& route : kTrafficRoutes) {
    if (route.path != request.path) continue;
    path_known = true;
    if (route.method != request.method) continue;
    if (route.body_required && !request.body) co_return fail("Missing request body");
    if (route.blocking && state.blocking_pool) {
      co_return co_await run_blocking(*state.blocking_pool,
                                      [&] { return route.handler(request, traffic); });
    }
    co_return route.handler(request, traffic);
  }
  if (path_known) co_return error_response(405, "Method not allowed");
  co_return not_found_response();
}

}  // namespace mp

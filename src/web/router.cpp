#include "web/router.hpp"

#include <array>

#include "modules/traffic/api/traffic_router.hpp"
#include "system/system_endpoints.hpp"
#include "web/api_response.hpp"

namespace mp {
namespace {

constexpr std::array<std::string_view, 11> kTrafficPrefixes = {
    "/api/traffic/devices",
    "/api/traffic/limits/schedule",
    "/api/traffic/metrics",
    "/api/traffic/bindings",
    "/api/traffic/usage/ranking",
    "/api/traffic/usage/increments",
    "/api/traffic/rate_limit/whitelist",
    "/api/traffic/rate_limit/whitelist/enabled",
    "/api/traffic/rate_limit/default",
    "/api/traffic/quotas",
    "/api/traffic/persist",
};

using SystemHandler = Result<HttpResponse> (*)(const WebServerState&);

struct FixedRoute {
  std::string_view path;
  SystemHandler handler;
};

// The policy routes join this table with the policy engine; until then their paths are not
// fixed routes and end in the 404 like any unknown path.
constexpr std::array<FixedRoute, 2> kFixedRoutes = {{
    {"/api/v1/system/health", handle_system_health},
    {"/api/v1/system/capabilities", handle_system_capabilities},
}};

}  // namespace

std::span<const std::string_view> module_path_prefixes(const ModuleApiContext& context) {
  // The DNS and connection endpoints come with those modules' handlers; until then their
  // paths fall through to the 404 like those of a module that is not enabled.
  if (std::holds_alternative<TrafficApiContext>(context)) return kTrafficPrefixes;
  return {};
}

asio::awaitable<Result<HttpResponse>> route_request(const HttpRequest& request,
                                                    const WebServerState& state) {
  for (const auto& route : kFixedRoutes) {
    if (request.path != route.path) continue;
    if (request.method != "GET") co_return error_response(405, "Method not allowed");
    co_return route.handler(state);
  }
  for (const auto& [name, context] : *state.modules) {
    for (const auto prefix : module_path_prefixes(context)) {
      if (!request.path.starts_with(prefix)) continue;
      co_return co_await handle_traffic_request(request, std::get<TrafficApiContext>(context),
                                                state);
    }
  }
  co_return not_found_response();
}

}  // namespace mp

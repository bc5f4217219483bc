#include "modules/traffic/api/traffic_routes.hpp"

#include "modules/traffic/api/traffic_devices.hpp"

namespace mp {

RouteGroup traffic_routes(std::shared_ptr<const TrafficContext> traffic) {
  RouteGroup group;
  group.prefixes = {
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
  // Only the routes whose handlers are built; the others answer like any unknown path.
  group.routes = {
      // Blocking: it takes the hostname bindings' lock, which the hostname refresh holds while
      // it reads hostname_bindings.txt, and a window query walks every device's hourly ring.
      Route{.method = "GET",
            .path = "/api/traffic/devices",
            .body_required = false,
            .blocking = true,
            .handler =
                [traffic](const HttpRequest& request) {
                  return handle_get_traffic_devices(request, *traffic);
                }},
  };
  return group;
}

}  // namespace mp

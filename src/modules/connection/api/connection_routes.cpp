#include "modules/connection/api/connection_routes.hpp"

#include "modules/connection/api/connection_devices.hpp"
#include "modules/connection/api/connection_flows.hpp"
#include "web/replies.hpp"

namespace mp {

RouteGroup connection_routes(std::shared_ptr<const ConnectionContext> context,
                             std::function<Result<std::string>()> list) {
  RouteGroup group;
  group.prefixes = {"/api/connection/devices", "/api/connection/flows"};
  group.routes = {
      Route{
          .method = "GET",
          .path = "/api/connection/devices",
          .body_required = false,
          .blocking = true,
          .handler = [context](const HttpRequest&) { return handle_connection_devices(*context); }},
      Route{.method = "GET",
            .path = "/api/connection/flows",
            .body_required = false,
            .blocking = true,
            .handler = [list = std::move(list)](const HttpRequest& request)
                -> Result<HttpResponse> { return handle_connection_flows(request, list); }},
  };
  group.on_miss = [](const HttpRequest&, RouteMiss) -> Result<HttpResponse> {
    return error_response(404, "Not Found");
  };
  return group;
}

}  // namespace mp

#include "modules/connection/api/connection_routes.hpp"

#include "modules/connection/api/connection_devices.hpp"
#include "modules/connection/api/connection_flows.hpp"
#include "web/replies.hpp"

namespace mp {
namespace {

asio::awaitable<Result<HttpResponse>> serve_connection_flows(
    std::shared_ptr<SharedFlowListing> flows, FlowQuery query) {
  const SharedFlowListing::Listing listing = co_await flows->next();
  // A large table takes seconds to parse and sort: never on the runtime's loop.
  auto reply = [listing, query = std::move(query)]() -> Result<HttpResponse> {
    return connection_flows_response(*listing, query);
  };
  co_return co_await run_blocking(flows->lane(), std::move(reply));
}

}  // namespace

RouteGroup connection_routes(std::shared_ptr<const ConnectionContext> context,
                             std::shared_ptr<SharedFlowListing> flows) {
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
            .handler = nullptr,
            // The parameters are read before the listing runs.
            .async_handler =
                [flows = std::move(flows)](const HttpRequest& request) {
                  return serve_connection_flows(flows, read_flow_query(request.query_params));
                }},
  };
  group.on_miss = [](const HttpRequest&, RouteMiss) -> Result<HttpResponse> {
    return error_response(404, "Not Found");
  };
  return group;
}

}  // namespace mp

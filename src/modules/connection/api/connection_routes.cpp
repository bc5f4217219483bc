#include "modules/connection/api/connection_routes.hpp"

#include "modules/connection/api/connection_devices.hpp"
#include "modules/connection/api/connection_flows.hpp"
#include "runtime/blocking_or_stop.hpp"
#include "web/replies.hpp"

namespace mp {
namespace {

// A flows request that the daemon's stop finds still waiting, for the listing or for its reply,
// is answered 503 "Server is shutting down"; one whose client has gone stops waiting too (its
// answer is never sent), and its reply is not built if it has not begun.
asio::awaitable<Result<HttpResponse>> serve_connection_flows(
    std::shared_ptr<SharedFlowListing> flows, FlowQuery query, RequestEnds ends) {
  const auto listing = co_await flows->next_unless_stopped(ends.client_gone);
  if (!listing) co_return shutting_down_response();
  // A large table takes seconds to parse and sort: never on the runtime's loop.
  auto reply = [listing = *listing, query = std::move(query)]() -> Result<HttpResponse> {
    return connection_flows_response(*listing, query);
  };
  WaitEnds build_ends{.any_time = {flows->stop().latch(), ends.client_gone}, .before_start = {}};
  auto built = co_await run_blocking_unless(flows->lane(), std::move(build_ends), std::move(reply));
  if (!built) co_return shutting_down_response();
  co_return std::move(*built);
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
                [flows = std::move(flows)](const HttpRequest& request, const RequestEnds& ends) {
                  return serve_connection_flows(flows, read_flow_query(request.query_params), ends);
                }},
  };
  group.on_miss = [](const HttpRequest&, RouteMiss) -> Result<HttpResponse> {
    return error_response(404, "Not Found");
  };
  return group;
}

}  // namespace mp

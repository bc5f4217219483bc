/*
 * Dispatches a request to a handler. Fixed routes are tried first, then the groups in order by
 * path prefix. call runs the chosen route: its quick answer first, then its asynchronous handler,
 * then its blocking lane, else a direct call.
 */
#include "web/router.hpp"

#include <algorithm>
#include <stdexcept>

#include "runtime/blocking_or_stop.hpp"
#include "web/replies.hpp"

namespace mp {
namespace {

// A route whose handler needs the router's shared lane.
bool is_blocking(const Route& route) {
  // A route with its own lane, or with an asynchronous handler (which runs instead of handler),
  // never uses the shared lane.
  return route.blocking && !route.lane && !route.async_handler;
}

}  // namespace

Router::Router(std::vector<FixedRoute> fixed, std::vector<RouteGroup> groups,
               std::shared_ptr<BlockingPool> blocking_lane)
    : fixed_(std::move(fixed)),
      groups_(std::move(groups)),
      blocking_lane_(std::move(blocking_lane)) {
  // Without a given lane, every route is checked here once, so call can dereference blocking_lane_
  // without a test.
  if (blocking_lane_) return;
  const bool any_blocking =
      std::any_of(fixed_.begin(), fixed_.end(),
                  [](const FixedRoute& fixed) { return is_blocking(fixed.route); }) ||
      std::any_of(groups_.begin(), groups_.end(), [](const RouteGroup& group) {
        return std::any_of(group.routes.begin(), group.routes.end(), is_blocking);
      });
  if (any_blocking) throw std::invalid_argument("a blocking route needs a blocking lane");
}

asio::awaitable<Result<HttpResponse>> Router::call(const Route& route, const HttpRequest& request,
                                                   const RequestEnds& ends,
                                                   const std::function<void()>& on_wait) const {
  if (route.quick) {
    if (auto answer = route.quick(request)) co_return std::move(*answer);
  }
  if (route.async_handler) {
    if (on_wait) on_wait();
    co_return co_await route.async_handler(request, ends);
  }
  if (route.blocking) {
    if (on_wait) on_wait();
    BlockingPool& lane = route.lane ? *route.lane : *blocking_lane_;
    // The queued job holds nothing of the request's frame but references that it follows only
    // once it has begun, and work that has begun is always waited for: a job its lane drops at
    // the stop keeps neither the connection nor the router (which holds the lane) alive.
    WaitEnds withdraw{.any_time = {}, .before_start = {ends.stopping, ends.client_gone}};
    auto work = [&route, &request] { return route.handler(request); };
    auto done = co_await run_blocking_unless(lane, std::move(withdraw), std::move(work));
    // An empty result means the job was withdrawn before it began, so the handler never ran.
    if (!done) co_return shutting_down_response();
    co_return std::move(*done);
  }
  // A non-blocking route with no quick answer and no asynchronous handler runs inline on the
  // caller's loop, without calling on_wait.
  co_return route.handler(request);
}

asio::awaitable<Result<HttpResponse>> Router::route_in_group(
    const RouteGroup& group, const HttpRequest& request, const RequestEnds& ends,
    const std::function<void()>& on_wait) const {
  const auto choice = choose_route(group.routes, request);
  if (const auto* route = std::get_if<const Route*>(&choice)) {
    co_return co_await call(**route, request, ends, on_wait);
  }
  if (std::holds_alternative<MissingRequestBody>(choice)) co_return fail("Missing request body");
  const RouteMiss miss = std::holds_alternative<MethodNotAllowed>(choice)
                             ? RouteMiss::method_not_allowed
                             : RouteMiss::unknown_path;
  if (group.on_miss) co_return group.on_miss(request, miss);
  if (miss == RouteMiss::method_not_allowed) co_return error_response(405, "Method not allowed");
  co_return not_found_response();
}

asio::awaitable<Result<HttpResponse>> Router::route(const HttpRequest& request, RequestEnds ends,
                                                    std::function<void()> on_wait) const {
  bool refused_method = false;
  for (const auto& fixed : fixed_) {
    if (fixed.route.path != request.path) continue;
    if (fixed.route.method == request.method) {
      if (fixed.route.body_required && !request.body) co_return fail("Missing request body");
      co_return co_await call(fixed.route, request, ends, on_wait);
    }
    // A path listed with several methods refuses other methods if any of its entries says so; this
    // only matters when no entry's method matched.
    refused_method = refused_method || fixed.refuses_other_methods;
  }
  if (refused_method) co_return error_response(405, "Method not allowed");

  // The first group whose prefix matches takes the request even when its table has no route for
  // it.
  for (const auto& group : groups_) {
    const bool ours =
        std::any_of(group.prefixes.begin(), group.prefixes.end(),
                    [&](const std::string& prefix) { return request.path.starts_with(prefix); });
    if (ours) co_return co_await route_in_group(group, request, ends, on_wait);
  }
  co_return not_found_response();
}

}  // namespace mp

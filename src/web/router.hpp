#pragma once

#include <functional>
#include <memory>
#include <vector>

#include <asio/awaitable.hpp>

#include "runtime/blocking.hpp"
#include "utils/error.hpp"
#include "web/http_message.hpp"
#include "web/route.hpp"

namespace mp {

// A route of the server itself, tried before every group.
struct FixedRoute {
  Route route;
  // A request for this path with another method gets 405 "Method not allowed"; when false it
  // goes on to the groups like any other path (and so ends in the plain 404 there).
  bool refuses_other_methods = true;
};

// Chooses the handler of a request: the fixed routes first (exact path and method), then the
// first group whose path prefixes match (see RouteGroup), else the plain-text 404 "Not Found".
// A handler's error is returned as is; the connection answers it with 500. Built once at
// start-up and shared read-only by every connection.
class Router {
 public:
  // `blocking_lane` runs the handlers of blocking routes and must be given whenever a route is
  // blocking; the router keeps it alive.
  Router(std::vector<FixedRoute> fixed, std::vector<RouteGroup> groups,
         std::shared_ptr<BlockingPool> blocking_lane);

  // `on_wait`, when given, is called (on the caller's loop) right before the request starts
  // waiting for its handler: on a lane, or in an asynchronous handler. A handler that answers
  // at once never calls it. A blocking route's work that `ends` withdraw before its lane takes
  // it up is not run, and the answer is 503 "Server is shutting down" (a client that has gone
  // gets none: its connection sends nothing).
  asio::awaitable<Result<HttpResponse>> route(const HttpRequest& request, RequestEnds ends = {},
                                              std::function<void()> on_wait = nullptr) const;

 private:
  asio::awaitable<Result<HttpResponse>> call(const Route& route, const HttpRequest& request,
                                             const RequestEnds& ends,
                                             const std::function<void()>& on_wait) const;
  asio::awaitable<Result<HttpResponse>> route_in_group(const RouteGroup& group,
                                                       const HttpRequest& request,
                                                       const RequestEnds& ends,
                                                       const std::function<void()>& on_wait) const;

  std::vector<FixedRoute> fixed_;
  std::vector<RouteGroup> groups_;
  std::shared_ptr<BlockingPool> blocking_lane_;
};

}  // namespace mp

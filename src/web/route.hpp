#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include <asio/awaitable.hpp>

#include "runtime/latch.hpp"
#include "utils/error.hpp"
#include "web/http_message.hpp"

namespace mp {

class BlockingPool;

// What cuts a request's wait for its work short. Work that has not begun when one of them comes
// is not run: nothing was done, so nothing is acknowledged to anyone.
struct RequestEnds {
  // The daemon's stop: the request is answered 503 "Server is shutting down".
  Latch stopping;
  // The client has gone (its connection closed or reset; one that only ended its sending side
  // still waits): the request gets no reply at all.
  Latch client_gone;
};

// A handler bound to the state it serves (a module's stores, the server's start instant).
using RouteHandler = std::function<Result<HttpResponse>(const HttpRequest&)>;

// A handler that waits without holding a thread (for a result another request's work will
// bring) and moves its own blocking work to the lane it chooses. It stops waiting as `ends`
// say; what it answers once the client has gone is never sent.
using AsyncRouteHandler =
    std::function<asio::awaitable<Result<HttpResponse>>(const HttpRequest&, const RequestEnds&)>;

// A route's answer that needs no wait (a reply rendered earlier and still current), or nothing
// when the route's handler must run.
using QuickRouteHandler = std::function<std::optional<HttpResponse>(const HttpRequest&)>;

// One exact route: the method and the path are compared byte for byte.
struct Route {
  std::string method;
  std::string path;
  // A request without a blank line (no body at all) is refused with the error "Missing
  // request body", which the connection answers with 500.
  bool body_required = false;
  // The handler writes files, runs commands or takes a lock that is held across such work:
  // it runs on the general blocking lane, never on a runtime worker. It is queued there, and
  // not run at all when the request's ends come before the lane takes it up.
  bool blocking = false;
  RouteHandler handler;
  // When set, tried first on the runtime worker: it must take no lock that is held across
  // blocking work. Only when it has no answer does `handler` run (on the blocking lane when
  // the route is blocking), which spares a cheap reply the hand-over to another thread.
  QuickRouteHandler quick = nullptr;
  // When set, runs in place of `handler`, on the runtime worker; it must not block there.
  AsyncRouteHandler async_handler = nullptr;
  // When set, the lane where `handler` runs if the route is blocking, in place of the
  // router's shared one: a route family that must never queue behind others (health) or
  // must never hold their threads gets a lane of its own.
  std::shared_ptr<BlockingPool> lane = nullptr;
};

// Why a request under a group's prefixes found no route of its table.
enum class RouteMiss {
  method_not_allowed,  // the path is in the table, with other methods only
  unknown_path,
};

// A group's answer for such a request.
using MissHandler = std::function<Result<HttpResponse>(const HttpRequest&, RouteMiss)>;

// What one module serves: every request whose path begins with one of `prefixes` is the
// group's, and no later group sees it. Its table decides by exact path and method; a request
// it has no route for gets `on_miss` when given, else 405 "Method not allowed" for a path of
// the table and the plain-text 404 for any other path.
struct RouteGroup {
  std::vector<std::string> prefixes;
  std::vector<Route> routes;
  MissHandler on_miss;
};

// What a table of exact routes makes of a request, before any handler runs.
struct MissingRequestBody {};
struct MethodNotAllowed {};
struct NoRoute {};
using RouteChoice = std::variant<const Route*, MissingRequestBody, MethodNotAllowed, NoRoute>;

// Exact path and method; a path of the table with another method is MethodNotAllowed, any
// other path NoRoute; a route that needs a body refuses a request without a blank line.
RouteChoice choose_route(std::span<const Route> routes, const HttpRequest& request);

}  // namespace mp

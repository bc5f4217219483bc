/*
 * Tests Router, which answers a request first from its fixed routes by exact path and then from
 * the first route group whose prefix the path starts with, sending blocking handlers to a separate
 * thread pool. Requests run as coroutines on a one-thread asio pool and are awaited through
 * futures, so each row's answer is ready when the call returns. The rows cover 405 and 404
 * answers, a group's own miss handler, overlapping prefixes and handler errors. Further tests
 * check which thread a blocking route runs on and that construction rejects a blocking route with
 * nowhere to run.
 */
#include "web/router.hpp"

#include <gtest/gtest.h>

#include <future>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_future.hpp>

#include "web/replies.hpp"

namespace mp {
namespace {

// The body is captured by value, so each handler keeps its own copy after the argument is gone.
RouteHandler reply(std::string body) {
  return [body](const HttpRequest&) -> Result<HttpResponse> {
    return HttpResponse{"text/plain", body, 200};
  };
}

// Flattens a result into one comparable string: status, content type and body joined by spaces, or
// the error's message after "error: ".
std::string answer_of(const Result<HttpResponse>& routed) {
  if (!routed) return "error: " + routed.error().message();
  return std::to_string(routed->status_code) + " " + routed->content_type + " " + routed->body;
}

// The shapes the daemon's API has: a fixed route answering other methods with 405, a fixed
// route whose other methods go on to the groups, a group with the default answers, a group
// with answers of its own, and a later group whose prefix overlaps an earlier one.
Router make_router(std::shared_ptr<BlockingPool> lane) {
  // The first entry keeps the default of refusing other methods with 405. The second passes false,
  // so a GET on its path goes on to the groups, and since no group prefix covers /api/v1/plan it
  // ends in the plain 404.
  std::vector<FixedRoute> fixed = {
      {Route{.method = "GET", .path = "/api/v1/health", .handler = reply("health")}},
      {Route{.method = "POST", .path = "/api/v1/plan", .handler = reply("plan")},
       /*refuses_other_methods=*/false},
  };
  RouteGroup plain;
  plain.prefixes = {"/api/a/items", "/api/a/more"};
  plain.routes = {
      Route{.method = "GET", .path = "/api/a/items", .handler = reply("items")},
      Route{
          .method = "POST", .path = "/api/a/items", .body_required = true, .handler = reply("add")},
      Route{.method = "GET",
            .path = "/api/a/more",
            .blocking = true,
            .handler = [](const HttpRequest&) -> Result<HttpResponse> {
              // Answers with the thread it ran on, compared below with the lane's.
              std::ostringstream id;
              id << std::this_thread::get_id();
              return HttpResponse{"text/plain", id.str(), 200};
            }},
  };
  // Its miss handler answers both kinds of miss with 404 and tells them apart only in the message,
  // which error_response wraps in the JSON envelope the rows expect.
  RouteGroup own_answers;
  own_answers.prefixes = {"/api/b/"};
  own_answers.routes = {Route{.method = "GET", .path = "/api/b/list", .handler = reply("list")}};
  own_answers.on_miss = [](const HttpRequest&, RouteMiss miss) -> Result<HttpResponse> {
    return error_response(
        404, miss == RouteMiss::method_not_allowed ? "Not Found (method)" : "Not Found (path)");
  };
  // The prefix /api/a/ also covers /api/a/itemsX, but plain's prefix /api/a/items already matches
  // it, so plain answers 404 and the route here never runs. /api/a/other falls outside plain's
  // prefixes and lands here.
  RouteGroup overlapping;
  overlapping.prefixes = {"/api/a/"};
  overlapping.routes = {
      Route{.method = "GET", .path = "/api/a/itemsX", .handler = reply("shadowed")},
      Route{.method = "GET", .path = "/api/a/other", .handler = reply("other")},
  };
  return Router(std::move(fixed), {plain, own_answers, overlapping}, std::move(lane));
}

TEST(Router, FixedRoutesFirstThenTheFirstGroupWhosePrefixMatches) {
  asio::thread_pool runtime(1);
  // With one thread, the lane has a single thread id that can be captured and compared with what
  // the blocking handler reports.
  auto lane = std::make_shared<BlockingPool>(1);
  const Router router = make_router(lane);
  const std::string not_found = "404 text/plain Not Found";
  const std::string not_allowed =
      R"(405 application/json {"status":"error","data":null,"message":"Method not allowed"})";
  struct Row {
    const char* name;
    HttpRequest request;
    std::string answer;
  };
  const std::optional<std::string> no_body;
  const Row rows[] = {
      {"fixed route", {"GET", "/api/v1/health", {}, no_body}, "200 text/plain health"},
      {"fixed route, other method", {"POST", "/api/v1/health", {}, no_body}, not_allowed},
      {"fixed route, lower-case method", {"get", "/api/v1/health", {}, no_body}, not_allowed},
      {"fixed paths match only exactly", {"GET", "/api/v1/health/", {}, no_body}, not_found},
      {"fixed route open to other methods",
       {"POST", "/api/v1/plan", {}, "{}"},
       "200 text/plain plan"},
      {"its other methods end in the plain 404", {"GET", "/api/v1/plan", {}, no_body}, not_found},
      {"group route", {"GET", "/api/a/items", {}, no_body}, "200 text/plain items"},
      {"group route with a body", {"POST", "/api/a/items", {}, "{}"}, "200 text/plain add"},
      {"group route without its body",
       {"POST", "/api/a/items", {}, no_body},
       "error: Missing request body"},
      {"group path, other method", {"DELETE", "/api/a/items", {}, no_body}, not_allowed},
      {"under a prefix, no route: the first matching group answers",
       {"GET", "/api/a/itemsX", {}, no_body},
       not_found},
      {"a later group gets what no earlier prefix covers",
       {"GET", "/api/a/other", {}, no_body},
       "200 text/plain other"},
      {"own answer for an unknown path",
       {"GET", "/api/b/nothing", {}, no_body},
       R"x(404 application/json {"status":"error","data":null,"message":"Not Found (path)"})x"},
      {"own answer for another method",
       {"POST", "/api/b/list", {}, "{}"},
       R"x(404 application/json {"status":"error","data":null,"message":"Not Found (method)"})x"},
      {"no group's prefix", {"GET", "/api/c", {}, no_body}, not_found},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Spawns the routing coroutine on the runtime and blocks this thread on its future. A
    // handler's failure comes back inside the Result, which answer_of then renders.
    auto routed = asio::co_spawn(runtime, router.route(row.request), asio::use_future).get();
    EXPECT_EQ(answer_of(routed), row.answer);
  }

  // A blocking route runs on the lane, not on the runtime.
  std::promise<std::thread::id> lane_thread;
  // Posting a task to the lane records the id of its only thread before the blocking route is
  // called.
  asio::post(lane->executor(), [&] { lane_thread.set_value(std::this_thread::get_id()); });
  std::ostringstream expected;
  expected << lane_thread.get_future().get();
  auto more =
      asio::co_spawn(runtime, router.route({"GET", "/api/a/more", {}, no_body}), asio::use_future)
          .get();
  EXPECT_EQ(answer_of(more), "200 text/plain " + expected.str());
  runtime.join();
}

// A blocking route with a lane of its own runs there, never on the router's shared lane, which
// may be full of other routes' work; only routes that need the shared lane require one.
TEST(Router, ABlockingRouteWithItsOwnLaneRunsThere) {
  asio::thread_pool runtime(1);
  auto own = std::make_shared<BlockingPool>(1);
  const auto thread_answer = [](const HttpRequest&) -> Result<HttpResponse> {
    std::ostringstream id;
    id << std::this_thread::get_id();
    return HttpResponse{"text/plain", id.str(), 200};
  };
  std::vector<FixedRoute> fixed = {{Route{.method = "GET",
                                          .path = "/api/v1/health",
                                          .blocking = true,
                                          .handler = thread_answer,
                                          .lane = own}}};
  // No shared lane is given, and construction accepts this because the only blocking route brings
  // its own lane.
  const Router router(std::move(fixed), {}, nullptr);
  std::promise<std::thread::id> own_thread;
  asio::post(own->executor(), [&] { own_thread.set_value(std::this_thread::get_id()); });
  std::ostringstream expected;
  expected << own_thread.get_future().get();
  const HttpRequest request{"GET", "/api/v1/health", {}, std::nullopt};
  auto routed = asio::co_spawn(runtime, router.route(request), asio::use_future).get();
  ASSERT_TRUE(routed.has_value());
  EXPECT_EQ(routed->body, expected.str());
  runtime.join();
}

TEST(Router, AHandlerErrorComesBackAsAnError) {
  asio::thread_pool runtime(1);
  RouteGroup group;
  group.prefixes = {"/api/x"};
  group.routes = {Route{.method = "GET", .path = "/api/x", .handler = [](const HttpRequest&) {
                          // The handler fails instead of answering. The router hands that failure
                          // back with its message intact rather than turning it into an HTTP
                          // reply.
                          return Result<HttpResponse>(fail("store unavailable"));
                        }}};
  const Router router({}, {group}, nullptr);
  auto routed =
      asio::co_spawn(runtime, router.route({"GET", "/api/x", {}, std::nullopt}), asio::use_future)
          .get();
  EXPECT_EQ(answer_of(routed), "error: store unavailable");
  runtime.join();
}

TEST(Router, ABlockingRouteWithoutALaneIsRefused) {
  RouteGroup group;
  group.prefixes = {"/api/x"};
  group.routes = {
      Route{.method = "GET", .path = "/api/x", .blocking = true, .handler = reply("x")}};
  // Construction checks lanes up front: a blocking route with no lane of its own and a null shared
  // lane makes the constructor throw.
  EXPECT_THROW(Router({}, {group}, nullptr), std::invalid_argument);
}

}  // namespace
}  // namespace mp

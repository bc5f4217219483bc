/*
 * Checks that choose_route picks a table entry only when both the path and the method match
 * exactly. Otherwise it reports which of three outcomes applies: a body the route needs is absent,
 * the path is known under other methods, or the path is unknown. Each row names a request and the
 * expected answer, written as the chosen handler's body or a short tag for the outcome.
 */
#include "web/route.hpp"

#include <gtest/gtest.h>

#include <array>

namespace mp {
namespace {

Result<HttpResponse> reply_a(const HttpRequest&) {
  return HttpResponse{"text/plain", "a", 200};
}
Result<HttpResponse> reply_b(const HttpRequest&) {
  return HttpResponse{"text/plain", "b", 200};
}

// The table's shapes: one path with two methods (one needing a body), a path that is a prefix
// of another, and two methods sharing a handler.
const std::array<Route, 5> kRoutes = {{
    {"GET", "/api/traffic/quotas", false, false, reply_a},
    {"POST", "/api/traffic/quotas", true, false, reply_b},
    {"PUT", "/api/traffic/quotas", true, false, reply_b},
    {"GET", "/api/traffic/rate_limit/whitelist", false, false, reply_a},
    {"POST", "/api/traffic/rate_limit/whitelist/enabled", true, false, reply_b},
}};

TEST(RouteChoice, ChoosesByExactPathAndMethod) {
  struct Row {
    const char* name;
    HttpRequest request;
    std::string chosen;  // the handler's body, or what the table answers instead
  };
  // An empty optional stands for a request with no body at all. The empty string in the third row
  // is a body that is present but empty, and it satisfies a route that requires one.
  const std::optional<std::string> no_body;
  const Row rows[] = {
      {"GET without a body", {"GET", "/api/traffic/quotas", {}, no_body}, "a"},
      {"POST with a body", {"POST", "/api/traffic/quotas", {}, "{}"}, "b"},
      {"POST with an empty body reaches the handler", {"POST", "/api/traffic/quotas", {}, ""}, "b"},
      {"PUT shares the POST handler", {"PUT", "/api/traffic/quotas", {}, "{}"}, "b"},
      {"POST without a blank line", {"POST", "/api/traffic/quotas", {}, no_body}, "missing body"},
      {"another method on a known path", {"DELETE", "/api/traffic/quotas", {}, "{}"}, "405"},
      {"method compared exactly", {"get", "/api/traffic/quotas", {}, no_body}, "405"},
      {"longer path than a route", {"GET", "/api/traffic/quotasx", {}, no_body}, "404"},
      {"path below a route", {"GET", "/api/traffic/quotas/1", {}, no_body}, "404"},
      {"shorter path than a route", {"GET", "/api/traffic/quota", {}, no_body}, "404"},
      {"known path that only extends another",
       {"GET", "/api/traffic/rate_limit/whitelist/enabled", {}, no_body},
       "405"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto choice = choose_route(kRoutes, row.request);
    std::string chosen;
    // On a match the variant holds a route pointer. The remaining branches turn each other
    // alternative into the tag the rows use, and whatever is left counts as 404.
    if (const auto route = std::get_if<const Route*>(&choice)) {
      chosen = (*route)->handler(row.request)->body;
    } else if (std::holds_alternative<MissingRequestBody>(choice)) {
      chosen = "missing body";
    } else if (std::holds_alternative<MethodNotAllowed>(choice)) {
      chosen = "405";
    } else {
      chosen = "404";
    }
    EXPECT_EQ(chosen, row.chosen);
  }
}

}  // namespace
}  // namespace mp

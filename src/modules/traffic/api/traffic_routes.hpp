#pragma once

#include <memory>

#include "modules/traffic/traffic_context.hpp"
#include "runtime/blocking.hpp"
#include "web/route.hpp"

namespace mp {

// The traffic module's entry into the API: every path under its eleven prefixes is its own;
// its table holds every traffic route, each bound to `traffic`. A path of the
// table with another method gets 405 "Method not allowed", any other path under the prefixes
// the plain-text 404, a route that needs a body refuses a request without one. Persists and
// device removals run on `storage_lane`, the serial lane of the history writes.
RouteGroup traffic_routes(std::shared_ptr<const TrafficContext> traffic,
                          std::shared_ptr<BlockingPool> storage_lane);

}  // namespace mp

#pragma once

#include <functional>
#include <memory>
#include <string>

#include "modules/connection/connection_context.hpp"
#include "utils/error.hpp"
#include "web/route.hpp"

namespace mp {

// /api/connection/devices and /api/connection/flows. Both are blocking: the devices reply
// holds the hostname bindings' lock (which the hostname refresh holds across a file read), and
// every flows request runs `conntrack -L` through `list`. Any other method, or another path
// under the two prefixes, gets the JSON 404 "Not Found".
RouteGroup connection_routes(std::shared_ptr<const ConnectionContext> context,
                             std::function<Result<std::string>()> list);

}  // namespace mp

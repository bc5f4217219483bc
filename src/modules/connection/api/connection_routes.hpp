#pragma once

#include <memory>

#include "modules/connection/api/flow_listing.hpp"
#include "modules/connection/connection_context.hpp"
#include "web/route.hpp"

namespace mp {

// /api/connection/devices and /api/connection/flows. Both are blocking: the devices reply
// holds the hostname bindings' lock (which the hostname refresh holds across a file read), and
// every flows request needs a `conntrack -L` listing, which `flows` runs one at a time on the
// flows' own lane, shared by the requests that arrive while it runs; the reply is built on
// that lane too. A flows request that the daemon's stop finds waiting, for its listing or its
// reply, is answered at once with 503 "Server is shutting down". Any other method, or another
// path under the two prefixes, gets the JSON 404 "Not Found".
RouteGroup connection_routes(std::shared_ptr<const ConnectionContext> context,
                             std::shared_ptr<SharedFlowListing> flows);

}  // namespace mp

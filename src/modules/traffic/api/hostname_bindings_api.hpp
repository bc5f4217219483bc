#pragma once

#include "modules/traffic/traffic_context.hpp"
#include "utils/error.hpp"
#include "web/http_message.hpp"

namespace mp {

// GET /api/traffic/bindings: every MAC-to-name binding, by MAC.
Result<HttpResponse> handle_get_hostname_bindings(const HttpRequest& request,
                                                  const TrafficContext& traffic);

// POST /api/traffic/bindings {"mac","hostname"}: binds the name (trimmed) to the MAC, or with
// an empty name removes the binding, in memory and in hostname_bindings.txt.
Result<HttpResponse> handle_set_hostname_binding(const HttpRequest& request,
                                                 const TrafficContext& traffic);

}  // namespace mp

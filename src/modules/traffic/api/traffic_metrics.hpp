#pragma once

#include "modules/traffic/traffic_context.hpp"
#include "utils/error.hpp"
#include "web/http_message.hpp"

namespace mp {

// GET /api/traffic/metrics: the per-second samples of the real-time window, of one device
// (?mac=...) or summed over all devices, by time ascending.
Result<HttpResponse> handle_get_traffic_metrics(const HttpRequest& request,
                                                const TrafficContext& traffic);

}  // namespace mp

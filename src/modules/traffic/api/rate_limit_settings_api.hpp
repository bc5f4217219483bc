#pragma once

#include "modules/traffic/traffic_context.hpp"
#include "utils/error.hpp"
#include "web/http_message.hpp"

namespace mp {

// rate_limit_policy.txt from the three cells (whitelist, flag, defaults). The caller holds the
// whitelist's lock: every writer of the file does, from its change to the end of the write, so
// writes land in the order of the changes and the file always ends with the newest settings.
Result<void> save_rate_limit_cells(const TrafficContext& traffic);

// GET /api/traffic/rate_limit/whitelist and .../whitelist/enabled: flag, defaults, MACs.
Result<HttpResponse> handle_get_rate_limit_whitelist(const HttpRequest& request,
                                                     const TrafficContext& traffic);
// POST and DELETE /api/traffic/rate_limit/whitelist {"mac"}.
Result<HttpResponse> handle_add_whitelist_mac(const HttpRequest& request,
                                              const TrafficContext& traffic);
Result<HttpResponse> handle_remove_whitelist_mac(const HttpRequest& request,
                                                 const TrafficContext& traffic);
// POST /api/traffic/rate_limit/whitelist/enabled {"enabled"}.
Result<HttpResponse> handle_set_whitelist_enabled(const HttpRequest& request,
                                                  const TrafficContext& traffic);
// POST /api/traffic/rate_limit/default {"wan_rx_rate_limit","wan_tx_rate_limit"}.
Result<HttpResponse> handle_set_default_wan_rate_limit(const HttpRequest& request,
                                                       const TrafficContext& traffic);

}  // namespace mp

#pragma once

#include "modules/traffic/traffic_context.hpp"
#include "utils/error.hpp"
#include "web/http_message.hpp"

namespace mp {

// GET /api/traffic/quotas: every quota with its usage rolled to the local time now, by MAC.
Result<HttpResponse> handle_get_traffic_quotas(const HttpRequest& request,
                                               const TrafficContext& traffic);
// POST and PUT /api/traffic/quotas: sets a device's six limits (usage kept) and saves.
Result<HttpResponse> handle_set_traffic_quota(const HttpRequest& request,
                                              const TrafficContext& traffic);
// DELETE /api/traffic/quotas {"mac"}: removes limits and usage and saves; 404 without a quota.
Result<HttpResponse> handle_delete_traffic_quota(const HttpRequest& request,
                                                 const TrafficContext& traffic);
// POST /api/traffic/persist: writes the hour in progress, the dirty ring files and the quota
// state now; 400 when storage is off. Every write is tried; the first failure is answered.
Result<HttpResponse> handle_persist_traffic(const HttpRequest& request,
                                            const TrafficContext& traffic);

}  // namespace mp

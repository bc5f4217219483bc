#include "modules/traffic/api/traffic_routes.hpp"

#include <optional>

#include "modules/traffic/api/device_list_cache.hpp"
#include "modules/traffic/api/device_removal.hpp"
#include "modules/traffic/api/hostname_bindings_api.hpp"
#include "modules/traffic/api/quotas_api.hpp"
#include "modules/traffic/api/rate_limit_settings_api.hpp"
#include "modules/traffic/api/scheduled_limits_api.hpp"
#include "modules/traffic/api/traffic_devices.hpp"
#include "modules/traffic/api/traffic_metrics.hpp"
#include "modules/traffic/api/usage_increments.hpp"
#include "modules/traffic/api/usage_ranking.hpp"
#include "utils/log.hpp"
#include "web/replies.hpp"
#include "web/shared_save_route.hpp"

namespace mp {
namespace {

using TrafficHandler = Result<HttpResponse> (*)(const HttpRequest&, const TrafficContext&);

// Every traffic route runs on the blocking lane: each one either writes a file, takes a lock
// that another holder keeps across a file write (the bindings while the hostname refresh reads
// its file, the schedule list, the whitelist, the quota store), or walks every device's
// history, which must not hold up the runtime's workers.
Route traffic_route(std::shared_ptr<const TrafficContext> traffic, std::string method,
                    std::string path, bool body_required, TrafficHandler handler) {
  return Route{.method = std::move(method),
               .path = std::move(path),
               .body_required = body_required,
               .blocking = true,
               .handler = [traffic = std::move(traffic), handler](const HttpRequest& request) {
                 return handler(request, *traffic);
               }};
}

// The live list (no query) comes from the cache, which renders it once per change; a reply that
// is still current is served on the runtime worker without the hand-over to the blocking lane.
// A window query renders every time, and so does every request while the module logs at debug
// level, so that each one still logs its devices.
bool serves_cached_list(const HttpRequest& request) {
  static const auto log = logging::get(logging::kApiTraffic);
  return request.query_params.empty() && !log->should_log(spdlog::level::debug);
}

Route device_list_route(std::shared_ptr<const TrafficContext> traffic) {
  auto cache = std::make_shared<DeviceListCache>(traffic);
  return Route{.method = "GET",
               .path = "/api/traffic/devices",
               .body_required = false,
               .blocking = true,
               .handler = [traffic, cache](const HttpRequest& request) -> Result<HttpResponse> {
                 if (!serves_cached_list(request))
                   return handle_get_traffic_devices(request, *traffic);
                 auto body = cache->get();
                 if (!body) return std::unexpected(body.error());
                 return json_response(std::move(*body));
               },
               .quick = [cache](const HttpRequest& request) -> std::optional<HttpResponse> {
                 if (!serves_cached_list(request)) return std::nullopt;
                 if (auto body = cache->current()) return json_response(std::move(body));
                 return std::nullopt;
               }};
}

// A persist waits for the history files' locks and rewrites every dirty file: persists share
// saves on the storage lane, in order with the hourly writes, never holding a thread meanwhile.
// Without storage the handler only refuses, writing nothing, and answers at once.
Route persist_route(std::shared_ptr<const TrafficContext> traffic,
                    std::shared_ptr<BlockingPool> storage_lane) {
  return Route{.method = "POST",
               .path = "/api/traffic/persist",
               .body_required = false,
               .blocking = true,
               .handler = nullptr,
               .quick = [traffic](const HttpRequest& request) -> std::optional<HttpResponse> {
                 if (traffic->options.traffic.traffic_enable_storage) return std::nullopt;
                 auto refused = handle_persist_traffic(request, *traffic);
                 if (!refused) return std::nullopt;
                 return std::move(*refused);
               },
               // The persist reads nothing of its request.
               .async_handler = shared_save_handler(std::move(storage_lane), [traffic] {
                 return handle_persist_traffic(HttpRequest{}, *traffic);
               })};
}

// A removal writes the checkpoint, and waits for the one an hourly write or a persist may be
// making: it runs on the storage lane, in order with them, so that wait holds no thread of the
// general lane.
Route removal_route(std::shared_ptr<const TrafficContext> traffic,
                    std::shared_ptr<BlockingPool> storage_lane) {
  Route removal = traffic_route(std::move(traffic), "DELETE", "/api/traffic/devices", true,
                                handle_delete_traffic_device);
  removal.lane = std::move(storage_lane);
  return removal;
}

}  // namespace

RouteGroup traffic_routes(std::shared_ptr<const TrafficContext> traffic,
                          std::shared_ptr<BlockingPool> storage_lane) {
  RouteGroup group;
  group.prefixes = {
      "/api/traffic/devices",
      "/api/traffic/limits/schedule",
      "/api/traffic/metrics",
      "/api/traffic/bindings",
      "/api/traffic/usage/ranking",
      "/api/traffic/usage/increments",
      "/api/traffic/rate_limit/whitelist",
      "/api/traffic/rate_limit/whitelist/enabled",
      "/api/traffic/rate_limit/default",
      "/api/traffic/quotas",
      "/api/traffic/persist",
  };
  constexpr bool kBody = true;
  constexpr bool kNoBody = false;
  const auto route = [&traffic](std::string method, std::string path, bool body,
                                TrafficHandler handler) {
    return traffic_route(traffic, std::move(method), std::move(path), body, handler);
  };
  group.routes = {
      device_list_route(traffic),
      removal_route(traffic, storage_lane),
      route("GET", "/api/traffic/bindings", kNoBody, handle_get_hostname_bindings),
      route("POST", "/api/traffic/bindings", kBody, handle_set_hostname_binding),
      route("GET", "/api/traffic/metrics", kNoBody, handle_get_traffic_metrics),
      route("GET", "/api/traffic/usage/ranking", kNoBody, handle_get_usage_ranking),
      route("GET", "/api/traffic/usage/increments", kNoBody, handle_get_usage_increments),
      route("GET", "/api/traffic/limits/schedule", kNoBody, handle_get_scheduled_limits),
      route("POST", "/api/traffic/limits/schedule", kBody, handle_create_scheduled_limit),
      route("PUT", "/api/traffic/limits/schedule", kBody, handle_update_scheduled_limit),
      route("DELETE", "/api/traffic/limits/schedule", kBody, handle_delete_scheduled_limit),
      route("GET", "/api/traffic/rate_limit/whitelist", kNoBody, handle_get_rate_limit_whitelist),
      route("POST", "/api/traffic/rate_limit/whitelist", kBody, handle_add_whitelist_mac),
      route("DELETE", "/api/traffic/rate_limit/whitelist", kBody, handle_remove_whitelist_mac),
      route("GET", "/api/traffic/rate_limit/whitelist/enabled", kNoBody,
            handle_get_rate_limit_whitelist),
      route("POST", "/api/traffic/rate_limit/whitelist/enabled", kBody,
            handle_set_whitelist_enabled),
      route("POST", "/api/traffic/rate_limit/default", kBody, handle_set_default_wan_rate_limit),
      route("GET", "/api/traffic/quotas", kNoBody, handle_get_traffic_quotas),
      route("POST", "/api/traffic/quotas", kBody, handle_set_traffic_quota),
      route("PUT", "/api/traffic/quotas", kBody, handle_set_traffic_quota),
      route("DELETE", "/api/traffic/quotas", kBody, handle_delete_traffic_quota),
      persist_route(traffic, std::move(storage_lane)),
  };
  return group;
}

}  // namespace mp

#include "modules/dns/api/dns_routes.hpp"

#include "modules/dns/api/dns_queries.hpp"
#include "modules/dns/api/dns_stats.hpp"
#include "web/api_response.hpp"
#include "web/replies.hpp"
#include "web/shared_save_route.hpp"

namespace mp {

std::optional<HttpResponse> refuse_dns_persist(const DnsContext& context) {
  if (context.options.dns.dns_enable_storage) return std::nullopt;
  return error_response(400, "DNS storage is not enabled (use --dns-enable-storage)");
}

Result<HttpResponse> handle_persist_dns_records(const DnsContext& context) {
  if (auto refused = refuse_dns_persist(context)) return std::move(*refused);
  auto written = persist_dns_records(context);
  if (!written) return std::unexpected(written.error());
  auto body = serialize_empty_api_response(api_success());
  if (!body) return std::unexpected(body.error());
  return json_response(std::move(*body));
}

Result<HttpResponse> handle_get_dns_config() {
  return json_response(
      R"({"status":"success","data":{"config":{"enabled":false,"monitored_interfaces":[],)"
      R"("log_level":"info","retention_days":7}},"message":null})");
}

RouteGroup dns_routes(std::shared_ptr<const DnsContext> dns,
                      std::shared_ptr<BlockingPool> storage_lane) {
  RouteGroup group;
  group.prefixes = {"/api/dns/queries", "/api/dns/stats", "/api/dns/config", "/api/dns/persist"};
  // Blocking: a page or the statistics walk every stored record (off the store's lock, on a
  // copy), and the save writes and flushes a file.
  group.routes = {
      Route{
          .method = "GET",
          .path = "/api/dns/queries",
          .blocking = true,
          .handler =
              [dns](const HttpRequest& request) { return handle_get_dns_queries(request, *dns); }},
      Route{.method = "GET",
            .path = "/api/dns/stats",
            .blocking = true,
            .handler = [dns](const HttpRequest&) { return handle_get_dns_stats(*dns); }},
      Route{.method = "GET",
            .path = "/api/dns/config",
            .handler = [](const HttpRequest&) { return handle_get_dns_config(); }},
      Route{.method = "POST",
            .path = "/api/dns/config",
            .handler = [](const HttpRequest&) -> Result<HttpResponse> {
              return error_response(501, "DNS configuration update not yet implemented");
            }},
      // Persists wait for the file's one writer at a time and write the whole store: they share
      // saves on the storage lane (with the periodic ones), never holding a thread meanwhile.
      Route{.method = "POST",
            .path = "/api/dns/persist",
            .blocking = true,
            .handler = nullptr,
            .quick = [dns](const HttpRequest&) { return refuse_dns_persist(*dns); },
            .async_handler = shared_save_handler(
                std::move(storage_lane), [dns] { return handle_persist_dns_records(*dns); })},
  };
  return group;
}

}  // namespace mp

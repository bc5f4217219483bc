#pragma once

#include <memory>
#include <optional>

#include "modules/dns/dns_context.hpp"
#include "runtime/blocking.hpp"
#include "web/route.hpp"

namespace mp {

// The DNS module's entry into the API: every path under its four prefixes is its own. A path
// of the table with another method gets 405 "Method not allowed", any other path under the
// prefixes (the table's paths followed by more) the plain-text 404. Persists run on
// `storage_lane`, the serial lane of the store's saves.
RouteGroup dns_routes(std::shared_ptr<const DnsContext> dns,
                      std::shared_ptr<BlockingPool> storage_lane);

// POST /api/dns/persist: 400 without --dns-enable-storage, else the store written now.
Result<HttpResponse> handle_persist_dns_records(const DnsContext& context);
// Its refusal without --dns-enable-storage, which writes nothing; none with storage.
std::optional<HttpResponse> refuse_dns_persist(const DnsContext& context);

// GET /api/dns/config: the fixed configuration view.
Result<HttpResponse> handle_get_dns_config();

}  // namespace mp

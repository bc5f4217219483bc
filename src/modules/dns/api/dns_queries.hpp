#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>

#include "modules/dns/dns_context.hpp"
#include "utils/error.hpp"
#include "utils/json_value.hpp"
#include "utils/mac.hpp"
#include "web/http_message.hpp"

namespace mp {

// The filters of GET /api/dns/queries; an absent parameter sets none.
struct DnsQueryFilter {
  std::optional<std::string> domain;      // contained in the domain, case kept
  std::optional<std::string> device;      // lower-cased (Unicode); in the MAC, name or LAN address
  std::optional<bool> is_query;           // "true" or "false" only
  std::optional<std::string> query_type;  // upper-cased (Unicode); equal to the type
  std::optional<std::string> dns_server;  // contained in the server-side address
};

struct DnsQueryRequest {
  DnsQueryFilter filter;
  std::uint64_t page = 1;        // at least 1
  std::uint64_t page_size = 20;  // 1 to 1000
};

// The parameters as the endpoint reads them: numbers are plain decimals with an optional "+";
// a page below 2 is 1; the page size comes from "page_size", else "limit", else 20 (also when
// the chosen one does not parse), held within 1 and 1000.
DnsQueryRequest parse_dns_query_request(const std::map<std::string, std::string>& params);

bool matches_dns_query_filter(const DnsQueryRecord& record, const DnsQueryFilter& filter);

// The "data" of the reply: the filtered records grouped by exchange (domain, ID and address
// pair), the newest exchange first and the newest record first within it (newest by capture:
// the records of this run after those loaded from the file), one page of them. Wall-clock
// times from `monotonic_epoch_ns`; device names from `names` where the record's MAC
// is bound there.
json::Value build_dns_query_page(const DnsRecordList& records, const DnsQueryRequest& request,
                                 const std::map<MacAddress, std::string>& names,
                                 std::int64_t monotonic_epoch_ns);

// GET /api/dns/queries.
Result<HttpResponse> handle_get_dns_queries(const HttpRequest& request, const DnsContext& context);

}  // namespace mp

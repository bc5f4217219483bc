/*
 * Reads the flows endpoint's query parameters into a FlowQuery without ever failing: each
 * parameter that is present is parsed on its own, and a bad value falls back to a default.
 */
#include "modules/connection/api/flow_query.hpp"

#include "modules/connection/conntrack_listing.hpp"
#include "utils/decimal.hpp"

namespace mp {
namespace {

std::optional<std::uint64_t> unsigned_param(const std::string& text) {
  const auto value = parse_integer<std::uint64_t>(text);
  if (!value) return std::nullopt;
  return *value;
}

std::uint64_t page_size_from(const std::string& text) {
  const auto value = unsigned_param(text);
  if (!value) return kDefaultFlowPageSize;
  // Zero is raised to 1 and anything above kMaxFlowPageSize is cut down to it, so "page_size=5000"
  // gives 1000, while an unreadable text gives 200.
  if (*value == 0) return 1;
  return *value > kMaxFlowPageSize ? kMaxFlowPageSize : *value;
}

}  // namespace

FlowQuery read_flow_query(const std::map<std::string, std::string>& params) {
  FlowQuery query;
  if (const auto it = params.find("ip"); it != params.end()) {
    query.ip = conntrack_ipv4_value(it->second);
  }
  if (const auto it = params.find("protocol"); it != params.end()) query.protocol = it->second;
  if (const auto it = params.find("state"); it != params.end()) query.state = it->second;

  const auto page = params.find("page");
  const auto page_size = params.find("page_size");
  const auto limit = params.find("limit");
  // Presence alone turns paging on, so "page=abc" still pages, at page 1.
  query.paged = page != params.end() || page_size != params.end() || limit != params.end();
  if (page != params.end()) {
    const auto value = unsigned_param(page->second);
    query.page = value && *value > 0 ? *value : 1;
  }
  if (page_size != params.end()) {
    query.page_size = page_size_from(page_size->second);
  } else if (limit != params.end()) {
    query.page_size = page_size_from(limit->second);
  }
  return query;
}

}  // namespace mp

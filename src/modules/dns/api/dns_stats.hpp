#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "modules/dns/dns_context.hpp"
#include "utils/error.hpp"
#include "utils/json_value.hpp"
#include "utils/keyed_hash.hpp"
#include "utils/mac.hpp"
#include "web/http_message.hpp"

namespace mp {

struct DnsTopEntry {
  std::string name;
  std::uint64_t count = 0;
  bool operator==(const DnsTopEntry&) const = default;
};

struct DnsResponseCodeEntry {
  std::string code;
  std::uint64_t count = 0;
  double percentage = 0;
};

struct DnsStats {
  std::uint64_t total_queries = 0;
  std::uint64_t total_responses = 0;
  std::uint64_t queries_with_response = 0;
  std::uint64_t queries_without_response = 0;
  double avg_response_time_ms = 0;
  std::uint64_t min_response_time_ms = 0;
  std::uint64_t max_response_time_ms = 0;
  std::optional<std::uint64_t> latest_response_time_ms;
  std::uint64_t p50 = 0, p90 = 0, p95 = 0, p99 = 0;
  std::uint64_t success_count = 0;
  std::uint64_t failure_count = 0;
  double success_rate = 0;
  std::vector<DnsResponseCodeEntry> response_codes;
  std::vector<DnsTopEntry> top_domains;
  std::vector<DnsTopEntry> top_query_types;
  std::vector<DnsTopEntry> top_devices;
  std::vector<DnsTopEntry> top_dns_servers;
  std::uint64_t unique_devices = 0;
  std::uint64_t time_range_start = 0;
  std::uint64_t time_range_end = 0;
  std::uint64_t time_range_duration_minutes = 0;
};

// A count per name (domain, type, server, device label), as the statistics keep them while
// they walk the store. The names come from the LAN: hashed under the process's key, so that a
// device cannot send names that all fall into one chain.
using DnsNameCounts = std::unordered_map<std::string, std::uint64_t, KeyedTextHash>;

// The statistics over a copy of the store; device labels prefer the bound names in `names`.
DnsStats compute_dns_stats(const DnsRecordList& records,
                           const std::map<MacAddress, std::string>& names,
                           std::int64_t monotonic_epoch_ns);

// {"stats": {...}} with the keys in the reply's order.
json::Value dns_stats_json(const DnsStats& stats);

// GET /api/dns/stats.
Result<HttpResponse> handle_get_dns_stats(const DnsContext& context);

}  // namespace mp

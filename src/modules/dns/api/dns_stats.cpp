/*
 * Computes the reply of GET /api/dns/stats from a copy of the store. One pass over the records
 * counts queries and responses, collects positive response times and tallies domains, query types,
 * servers, device labels and response codes. Afterwards it derives the average, minimum, maximum
 * and percentiles, ranks the tallies, and dns_stats_json lays the result out in the reply's key
 * order. Shown times come from record_wall_ns, with the epoch offset read once per request in
 * handle_get_dns_stats.
 */
#include "modules/dns/api/dns_stats.hpp"

#include <algorithm>
#include <limits>
#include <set>

#include "device/hostname_bindings.hpp"
#include "modules/dns/capture_time.hpp"
#include "utils/saturating.hpp"
#include "utils/strict_json.hpp"
#include "web/api_response.hpp"
#include "web/replies.hpp"

namespace mp {
namespace {

// Caps each top list; the response-code list is ranked without a cap.
constexpr std::size_t kDnsTopEntries = 10;
constexpr std::uint64_t kStatsNanosPerMilli = 1'000'000;
constexpr std::uint64_t kStatsNanosPerMinute = 60'000'000'000;

// Highest count first, then name in byte order.
std::vector<DnsTopEntry> rank_counts(const DnsNameCounts& counts, std::size_t limit) {
  std::vector<DnsTopEntry> entries;
  entries.reserve(counts.size());
  for (const auto& [name, count] : counts) entries.push_back({name, count});
  // Ties on count fall back to the name, so the order does not follow the hash map's iteration;
  // e.g. {a:3, b:5, c:3} ranks b, a, c before the cut to `limit`.
  std::sort(entries.begin(), entries.end(), [](const DnsTopEntry& a, const DnsTopEntry& b) {
    return a.count != b.count ? a.count > b.count : a.name < b.name;
  });
  if (entries.size() > limit) entries.resize(limit);
  return entries;
}

// No MAC gives the recorded name, or nothing (the query is then left out of the device counts). A
// MAC bound in `names` gives the bound name, or the MAC text when that name is empty. An unbound
// or unparsable MAC gives the recorded name, else the MAC text.
std::optional<std::string> dns_device_label(const DnsQueryRecord& query,
                                            const std::map<MacAddress, std::string>& names) {
  if (query.device_mac.empty()) {
    if (query.device_name.empty()) return std::nullopt;
    return query.device_name;
  }
  if (auto mac = parse_mac_address(query.device_mac)) {
    if (const auto bound = names.find(*mac); bound != names.end()) {
      return bound->second.empty() ? query.device_mac : bound->second;
    }
  }
  return query.device_name.empty() ? query.device_mac : query.device_name;
}

json::Value top_list_json(const std::vector<DnsTopEntry>& entries) {
  json::Value list = json::Value::array();
  for (const auto& entry : entries) {
    json::Value item = json::Value::object();
    item["name"] = entry.name;
    item["count"] = entry.count;
    list.push_back(std::move(item));
  }
  return list;
}

}  // namespace

DnsStats compute_dns_stats(const DnsRecordList& records,
                           const std::map<MacAddress, std::string>& names,
                           std::int64_t monotonic_epoch_ns) {
  DnsStats stats;
  // Without this return an empty store would leave oldest_ns at the u64 maximum and report that as
  // the range start.
  if (records.empty()) return stats;

  std::vector<std::uint64_t> samples;
  std::optional<std::uint64_t> latest_at;
  DnsNameCounts codes, domains, types, devices, servers;
  std::set<std::string> unique;
  // The range and the latest response go by the times the records show (a loaded record keeps
  // its captured time), so a clock stepped after the load cannot turn the range around.
  std::uint64_t oldest_ns = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t newest_ns = 0;
  for (const auto& record : records) {
    const std::uint64_t shown_ns = record_wall_ns(record, monotonic_epoch_ns);
    oldest_ns = std::min(oldest_ns, shown_ns);
    newest_ns = std::max(newest_ns, shown_ns);
    // Zero times are not samples, so they move neither the average nor the percentiles. Such a
    // query still counts as answered below, which checks only that a time is present.
    if (record.response_time_ms && *record.response_time_ms > 0) {
      samples.push_back(*record.response_time_ms);
    }
    if (record.is_query) {
      ++stats.total_queries;
      if (record.response_time_ms) ++stats.queries_with_response;
      ++domains[record.domain];
      ++types[record.query_type];
      ++servers[record.destination_ip];
      if (auto label = dns_device_label(record, names)) ++devices[*label];
      if (!record.device_mac.empty()) unique.insert(record.device_mac);
      continue;
    }
    ++stats.total_responses;
    // The >= lets the later record in the list win among equal shown times.
    if (record.response_time_ms && (!latest_at || shown_ns >= *latest_at)) {
      latest_at = shown_ns;
      stats.latest_response_time_ms = *record.response_time_ms;
    }
    // A response without a code counts in total_responses but in neither success nor failure, so
    // their sum can fall short of it.
    if (record.response_code.empty()) continue;
    ++codes[record.response_code];
    if (record.response_code == "Success") {
      ++stats.success_count;
    } else {
      ++stats.failure_count;
    }
  }
  // Cannot wrap: queries_with_response only grows alongside total_queries.
  stats.queries_without_response = stats.total_queries - stats.queries_with_response;

  if (!samples.empty()) {
    std::uint64_t sum = 0;
    // Saturates rather than wraps, so huge times pin the sum at the u64 maximum.
    for (auto sample : samples) sum = saturating_add(sum, sample);
    stats.avg_response_time_ms = static_cast<double>(sum) / static_cast<double>(samples.size());
    std::sort(samples.begin(), samples.end());
    stats.min_response_time_ms = samples.front();
    stats.max_response_time_ms = samples.back();
    // Index is size*percent/100 rounded down, always below size for percent under 100; with 10
    // samples p50 reads samples[5], while p90 and p99 both read samples[9].
    const auto at = [&](std::size_t percent) { return samples[samples.size() * percent / 100]; };
    stats.p50 = at(50);
    stats.p90 = at(90);
    stats.p95 = at(95);
    stats.p99 = at(99);
  }
  // Rates and code percentages share total_responses as denominator, returning 0 when there are no
  // responses.
  const auto fraction = [&](std::uint64_t count) {
    return stats.total_responses == 0
               ? 0.0
               : static_cast<double>(count) / static_cast<double>(stats.total_responses);
  };
  stats.success_rate = fraction(stats.success_count);
  for (const auto& entry : rank_counts(codes, codes.size())) {
    stats.response_codes.push_back({entry.name, entry.count, fraction(entry.count)});
  }
  stats.top_domains = rank_counts(domains, kDnsTopEntries);
  stats.top_query_types = rank_counts(types, kDnsTopEntries);
  stats.top_devices = rank_counts(devices, kDnsTopEntries);
  stats.top_dns_servers = rank_counts(servers, kDnsTopEntries);
  stats.unique_devices = unique.size();
  // Milliseconds since the Unix epoch; the duration counts whole minutes, so a 90-second span
  // gives 1.
  stats.time_range_start = oldest_ns / kStatsNanosPerMilli;
  stats.time_range_end = newest_ns / kStatsNanosPerMilli;
  stats.time_range_duration_minutes = (newest_ns - oldest_ns) / kStatsNanosPerMinute;
  return stats;
}

json::Value dns_stats_json(const DnsStats& stats) {
  json::Value s = json::Value::object();
  s["total_queries"] = stats.total_queries;
  s["total_responses"] = stats.total_responses;
  s["queries_with_response"] = stats.queries_with_response;
  s["queries_without_response"] = stats.queries_without_response;
  s["avg_response_time_ms"] = stats.avg_response_time_ms;
  s["min_response_time_ms"] = stats.min_response_time_ms;
  s["max_response_time_ms"] = stats.max_response_time_ms;
  // Null when no response carried a time.
  s["latest_response_time_ms"] = stats.latest_response_time_ms
                                     ? json::Value(*stats.latest_response_time_ms)
                                     : json::Value(nullptr);
  json::Value percentiles = json::Value::object();
  percentiles["p50"] = stats.p50;
  percentiles["p90"] = stats.p90;
  percentiles["p95"] = stats.p95;
  percentiles["p99"] = stats.p99;
  s["response_time_percentiles"] = std::move(percentiles);
  s["success_count"] = stats.success_count;
  s["failure_count"] = stats.failure_count;
  s["success_rate"] = stats.success_rate;
  json::Value codes = json::Value::array();
  for (const auto& entry : stats.response_codes) {
    json::Value item = json::Value::object();
    item["code"] = entry.code;
    item["count"] = entry.count;
    item["percentage"] = entry.percentage;
    codes.push_back(std::move(item));
  }
  s["response_codes"] = std::move(codes);
  s["top_domains"] = top_list_json(stats.top_domains);
  s["top_query_types"] = top_list_json(stats.top_query_types);
  s["top_devices"] = top_list_json(stats.top_devices);
  s["top_dns_servers"] = top_list_json(stats.top_dns_servers);
  s["unique_devices"] = stats.unique_devices;
  s["time_range_start"] = stats.time_range_start;
  s["time_range_end"] = stats.time_range_end;
  s["time_range_duration_minutes"] = stats.time_range_duration_minutes;
  json::Value data = json::Value::object();
  data["stats"] = std::move(s);
  return data;
}

Result<HttpResponse> handle_get_dns_stats(const DnsContext& context) {
  // The walk runs on a copy, so the store is not held during it.
  const auto view = copy_dns_records_and_names(context);
  ApiResponse reply = api_success();
  reply.data =
      dns_stats_json(compute_dns_stats(view.records, view.names, read_monotonic_epoch_ns()));
  auto body = serialize_api_response(reply);
  if (!body) return std::unexpected(body.error());
  return json_response(std::move(*body));
}

}  // namespace mp

/*
 * Serves a page of captured DNS records. parse_dns_query_request reads the page, size and filters
 * from the query string. build_dns_query_page filters the records, groups each query with its
 * response, orders groups and records newest first by capture, and cuts out the page.
 * dns_query_item turns each record into JSON with a bound device name. handle_get_dns_queries
 * first copies the records and names out of the store, so all of this runs without the store's
 * lock.
 */
#include "modules/dns/api/dns_queries.hpp"

#include <algorithm>
#include <numeric>
#include <tuple>

#include "device/hostname_bindings.hpp"
#include "modules/dns/capture_time.hpp"
#include "utils/decimal.hpp"
#include "utils/strict_json.hpp"
#include "utils/unicode_case.hpp"
#include "web/api_response.hpp"
#include "web/replies.hpp"

namespace mp {
namespace {

constexpr std::uint64_t kDnsDefaultPageSize = 20;
constexpr std::uint64_t kDnsMaxPageSize = 1000;
constexpr std::uint64_t kQueryNanosPerMilli = 1'000'000;

std::optional<std::uint64_t> read_page_number(const std::string& text) {
  auto value = parse_integer<std::uint64_t>(text);
  if (!value) return std::nullopt;
  return *value;
}

bool text_contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

const std::string* query_param(const std::map<std::string, std::string>& params, const char* name) {
  const auto it = params.find(name);
  return it == params.end() ? nullptr : &it->second;
}

json::Value dns_query_item(const DnsQueryRecord& record,
                           const std::map<MacAddress, std::string>& names,
                           std::int64_t monotonic_epoch_ns) {
  // The capture time is turned into wall-clock time with the monotonic epoch and cut to
  // milliseconds; a time that cannot be formatted gets a fixed text instead.
  const std::uint64_t ms = record_wall_ns(record, monotonic_epoch_ns) / kQueryNanosPerMilli;
  std::string device_name = record.device_name;
  if (!record.device_mac.empty()) {
    if (auto mac = parse_mac_address(record.device_mac)) {
      // A name bound to the record's MAC wins over the name stored with the record; an empty or
      // unreadable MAC keeps the stored one.
      if (const auto bound = names.find(*mac); bound != names.end()) device_name = bound->second;
    }
  }
  json::Value item = json::Value::object();
  item["timestamp"] = ms;
  item["timestamp_formatted"] = format_local_ms(ms).value_or("无效时间戳");
  item["domain"] = record.domain;
  item["query_type"] = record.query_type;
  item["response_code"] = record.response_code;
  item["response_time_ms"] =
      record.response_time_ms ? json::Value(*record.response_time_ms) : json::Value(nullptr);
  item["source_ip"] = record.source_ip;
  item["destination_ip"] = record.destination_ip;
  item["source_port"] = record.source_port;
  item["destination_port"] = record.destination_port;
  item["transaction_id"] = record.transaction_id;
  item["is_query"] = record.is_query;
  item["response_ips"] = record.response_ips;
  item["response_records"] = record.response_records;
  item["device_mac"] = record.device_mac;
  item["device_name"] = std::move(device_name);
  return item;
}

}  // namespace

DnsQueryRequest parse_dns_query_request(const std::map<std::string, std::string>& params) {
  DnsQueryRequest request;
  if (const auto* page = query_param(params, "page")) {
    // "page=0" reads as 0 and max raises it to 1; an unreadable page also gives 1.
    request.page = std::max<std::uint64_t>(read_page_number(*page).value_or(1), 1);
  }
  const std::string* size = query_param(params, "page_size");
  // "limit" counts only when "page_size" is absent. An unreadable size gives 20, and any value is
  // clamped to 1..1000, so 5000 gives 1000.
  if (size == nullptr) size = query_param(params, "limit");
  if (size != nullptr) {
    request.page_size = std::clamp<std::uint64_t>(
        read_page_number(*size).value_or(kDnsDefaultPageSize), 1, kDnsMaxPageSize);
  }
  auto& filter = request.filter;
  if (const auto* domain = query_param(params, "domain")) filter.domain = *domain;
  // Lower-cased here and matched against the lower-cased MAC and name, so the device filter
  // ignores case there; the LAN address is compared as is.
  if (const auto* device = query_param(params, "device")) filter.device = unicode_lower(*device);
  if (const auto* is_query = query_param(params, "is_query")) {
    // Any other value leaves the is_query filter unset, so it matches both directions.
    if (*is_query == "true") filter.is_query = true;
    if (*is_query == "false") filter.is_query = false;
  }
  // Upper-cased once here, while the record's query_type is compared exactly, so a record matches
  // only if its type is stored in upper case.
  if (const auto* type = query_param(params, "query_type"))
    filter.query_type = unicode_upper(*type);
  if (const auto* server = query_param(params, "dns_server")) filter.dns_server = *server;
  return request;
}

bool matches_dns_query_filter(const DnsQueryRecord& record, const DnsQueryFilter& filter) {
  if (filter.domain && !text_contains(record.domain, *filter.domain)) return false;
  if (filter.device) {
    // The LAN side is the sender of a query and the receiver of a response; the server side below
    // is the opposite.
    const auto& lan_side = record.is_query ? record.source_ip : record.destination_ip;
    if (!text_contains(unicode_lower(record.device_mac), *filter.device) &&
        !text_contains(unicode_lower(record.device_name), *filter.device) &&
        !text_contains(lan_side, *filter.device)) {
      return false;
    }
  }
  if (filter.is_query && record.is_query != *filter.is_query) return false;
  if (filter.query_type && record.query_type != *filter.query_type) return false;
  if (filter.dns_server) {
    const auto& server_side = record.is_query ? record.destination_ip : record.source_ip;
    if (!text_contains(server_side, *filter.dns_server)) return false;
  }
  return true;
}

json::Value build_dns_query_page(const DnsRecordList& records, const DnsQueryRequest& request,
                                 const std::map<MacAddress, std::string>& names,
                                 std::int64_t monotonic_epoch_ns) {
  // Groups of positions, keyed by exchange: a query and its response have their addresses
  // swapped, so the pair is written lesser first.
  using Key = std::tuple<std::string_view, std::uint16_t, std::string>;
  std::map<Key, std::size_t> group_of;
  std::vector<std::vector<std::size_t>> groups;
  // Ordered by capture: a loaded record before this run's whatever the clock says now.
  std::vector<CaptureOrder> captured(records.size());
  for (std::size_t i = 0; i < records.size(); ++i) {
    const auto& record = records[i];
    if (!matches_dns_query_filter(record, request.filter)) continue;
    // Only matching records get a capture order. The rest keep a default that is never read,
    // because they belong to no group.
    captured[i] = capture_order(record);
    const auto& [low, high] = std::minmax(record.source_ip, record.destination_ip);
    Key key{record.domain, record.transaction_id, low + "_" + high};
    const auto [it, added] = group_of.try_emplace(std::move(key), groups.size());
    if (added) groups.emplace_back();
    groups[it->second].push_back(i);
  }
  std::vector<CaptureOrder> newest_of(groups.size());
  for (std::size_t g = 0; g < groups.size(); ++g) {
    // Each group's rank is the capture order of its newest record.
    newest_of[g] = captured[groups[g].front()];
    for (auto i : groups[g]) newest_of[g] = std::max(newest_of[g], captured[i]);
  }
  std::vector<std::size_t> order(groups.size());
  std::iota(order.begin(), order.end(), 0);
  // stable_sort keeps groups with equal newest times in the order their first record appeared.
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return newest_of[a] > newest_of[b]; });

  std::vector<std::size_t> positions;
  for (auto g : order) {
    auto& group = groups[g];
    std::stable_sort(group.begin(), group.end(),
                     [&](std::size_t a, std::size_t b) { return captured[a] > captured[b]; });
    positions.insert(positions.end(), group.begin(), group.end());
  }

  const std::uint64_t total = positions.size();
  // Computed in 128 bits so that page times page_size cannot overflow; page 2^64-1 at size 1000
  // simply gives an empty list.
  const unsigned __int128 start =
      static_cast<unsigned __int128>(request.page - 1) * request.page_size;
  const unsigned __int128 end_wanted =
      static_cast<unsigned __int128>(request.page) * request.page_size;
  json::Value items = json::Value::array();
  // A start past the end gives an empty page that still carries the real total and total_pages.
  if (start < total) {
    const auto end = static_cast<std::size_t>(std::min<unsigned __int128>(end_wanted, total));
    for (auto i = static_cast<std::size_t>(start); i < end; ++i) {
      items.push_back(dns_query_item(records[positions[i]], names, monotonic_epoch_ns));
    }
  }
  json::Value page = json::Value::object();
  page["queries"] = std::move(items);
  page["total"] = total;
  page["page"] = request.page;
  page["page_size"] = request.page_size;
  // Ceiling division: 41 records at 20 a page give 3 pages, and 0 records give 0.
  page["total_pages"] = total / request.page_size + (total % request.page_size != 0 ? 1 : 0);
  return page;
}

Result<HttpResponse> handle_get_dns_queries(const HttpRequest& request, const DnsContext& context) {
  const DnsQueryRequest wanted = parse_dns_query_request(request.query_params);
  const std::int64_t monotonic_epoch_ns = read_monotonic_epoch_ns();
  // The store's lock only for a copy of the list (one pointer per block of records): the
  // drain appends under the same lock, and a page built under it (filter, groups, sort, JSON)
  // would hold the drain up for tens of milliseconds while the ring fills.
  const auto view = copy_dns_records_and_names(context);
  ApiResponse reply = api_success();
  reply.data = build_dns_query_page(view.records, wanted, view.names, monotonic_epoch_ns);
  auto body = serialize_api_response(reply);
  if (!body) return std::unexpected(body.error());
  return json_response(std::move(*body));
}

}  // namespace mp

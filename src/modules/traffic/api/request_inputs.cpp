/*
 * Turns an HTTP request into the inputs the traffic handlers need. Every query lookup builds on
 * query_text, which returns a view into the request's own parameter map, so each view is valid
 * only while the request lives. Body decoding and the empty success reply are shared by all the
 * write endpoints.
 */
#include "modules/traffic/api/request_inputs.hpp"

#include "utils/decimal.hpp"
#include "utils/strict_json.hpp"
#include "utils/text.hpp"
#include "web/replies.hpp"

namespace mp {

std::optional<std::string_view> query_text(const HttpRequest& request, std::string_view key) {
  // The key is copied into a std::string for the map lookup.
  const auto it = request.query_params.find(std::string(key));
  if (it == request.query_params.end()) return std::nullopt;
  return std::string_view(it->second);
}

std::optional<std::uint64_t> query_u64(const HttpRequest& request, std::string_view key) {
  const auto text = query_text(request, key);
  if (!text) return std::nullopt;
  // Absence and a parse failure both give none, so callers cannot tell a malformed number from a
  // missing one.
  const auto value = parse_integer<std::uint64_t>(*text);
  if (!value) return std::nullopt;
  return *value;
}

std::string query_lowercase(const HttpRequest& request, std::string_view key,
                            std::string_view fallback) {
  const auto text = query_text(request, key);
  // When the parameter is absent, the fallback text is lower-cased as well.
  std::string out(text ? *text : fallback);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

Result<std::optional<MacAddress>> selected_device(const HttpRequest& request) {
  const auto text = query_text(request, "mac");
  // An absent or blank mac means every device. trim is used only for this test; the untrimmed text
  // is what goes to the MAC reader below.
  if (!text || trim(*text).empty()) return std::optional<MacAddress>{};
  // Example: mac=ALL lower-cases to "all" and selects every device.
  if (query_lowercase(request, "mac", "") == "all") return std::optional<MacAddress>{};
  auto mac = parse_mac_address(*text);
  if (!mac) return std::unexpected(mac.error());
  return std::optional<MacAddress>{*mac};
}

std::optional<NetworkType> network_type_of(std::string_view lowercase) {
  if (lowercase == "wan") return NetworkType::wan;
  if (lowercase == "lan") return NetworkType::lan;
  if (lowercase == "all") return NetworkType::all;
  return std::nullopt;
}

HistoryWindow history_window(const HttpRequest& request, std::uint64_t now_ms) {
  constexpr std::uint64_t kYearMs = 365 * kHistoryDayMs;
  HistoryWindow window;
  // kYearMs is 31,536,000,000. Example: when now_ms is 100 days in ms it is below kYearMs, so
  // start defaults to 0 instead of wrapping the unsigned subtraction.
  window.start_ms =
      query_u64(request, "start_ms").value_or(now_ms > kYearMs ? now_ms - kYearMs : 0);
  // start_ms and end_ms are taken independently of each other; their relative order is left to the
  // caller.
  window.end_ms = query_u64(request, "end_ms").value_or(now_ms);
  return window;
}

std::uint64_t traffic_now_ms(const TrafficContext& traffic) {
  return epoch_ms(*traffic.clock);
}

Result<json::Value> request_json(const HttpRequest& request) {
  // Only a request with no body gets this error; a body that is present is handed to the strict
  // reader whatever it holds.
  if (!request.body) return fail("Missing request body");
  return json::parse_strict_json(*request.body);
}

HttpResponse success_without_data() {
  return json_response(R"({"status":"success","data":null,"message":null})");
}

}  // namespace mp

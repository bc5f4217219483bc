#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "modules/traffic/traffic_context.hpp"
#include "utils/error.hpp"
#include "utils/json_value.hpp"
#include "utils/mac.hpp"
#include "web/http_message.hpp"

namespace mp {

// What the traffic handlers read from a request: query parameters taken as raw text, the
// device a query selects, the decoded body, and the current time.

// The parameter as sent, or none.
std::optional<std::string_view> query_text(const HttpRequest& request, std::string_view key);

// An unsigned decimal that fits 64 bits (one optional leading "+"); anything else, like an
// absent parameter, is none.
std::optional<std::uint64_t> query_u64(const HttpRequest& request, std::string_view key);

// The parameter lower-cased (ASCII only), or `fallback` when absent.
std::string query_lowercase(const HttpRequest& request, std::string_view key,
                            std::string_view fallback);

// The `mac` parameter: none (all devices) when absent, "all" in any case, or empty or only
// white space; otherwise the address, or the MAC reader's error.
Result<std::optional<MacAddress>> selected_device(const HttpRequest& request);

// The network sides a query may ask for.
enum class NetworkType { wan, lan, all };
std::optional<NetworkType> network_type_of(std::string_view lowercase);

// The window [start, end) of a history query: `start_ms` defaults to 365 days before now
// (0 when now is earlier), `end_ms` to now; an unparsable value takes its default.
struct HistoryWindow {
  std::uint64_t start_ms = 0;
  std::uint64_t end_ms = 0;
};
HistoryWindow history_window(const HttpRequest& request, std::uint64_t now_ms);

inline constexpr std::uint64_t kHistoryHourMs = 3'600'000;
inline constexpr std::uint64_t kHistoryDayMs = 86'400'000;

// The handlers' "now" in ms since the Unix epoch (0 before it).
std::uint64_t traffic_now_ms(const TrafficContext& traffic);

// The body as exactly one JSON value: "Missing request body" without one, else the strict
// reader's errors (trailing text, too deep a nesting ...).
Result<json::Value> request_json(const HttpRequest& request);

// {"status":"success","data":null,"message":null}.
HttpResponse success_without_data();

}  // namespace mp

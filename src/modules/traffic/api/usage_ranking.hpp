#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "modules/traffic/api/request_inputs.hpp"
#include "modules/traffic/traffic_context.hpp"
#include "utils/error.hpp"
#include "utils/lan_wan_counters.hpp"
#include "utils/mac.hpp"
#include "web/http_message.hpp"

namespace mp {

class LongTermStore;

// One ranked device; field order is the key order of its JSON object.
struct UsageRankingRow {
  std::string mac;
  std::string host;
  std::string ip4;
  std::uint64_t t_b = 0;
  std::uint64_t rx_b = 0;
  std::uint64_t tx_b = 0;
  double pct = 0;
  std::uint64_t r = 0;
};

// The reply's data; field order is the key order.
struct UsageRanking {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  std::string net;
  std::uint64_t t_b = 0;
  std::uint64_t t_rx_b = 0;
  std::uint64_t t_tx_b = 0;
  std::vector<UsageRankingRow> rows;  // "cnt" is their number
};

// Bytes per device in [start_ms, end_ms): the hourly records whose hour starts in the window,
// plus the whole hour in progress when the window overlaps it (hours counted from the epoch;
// only hours in progress of the current hour, as snapshot_current_hour with `now_ms` gives
// them). A device without either has no entry. Sums saturate.
std::map<MacAddress, LanWanCounters> usage_window_totals(const LongTermStore& store,
                                                         std::uint64_t start_ms,
                                                         std::uint64_t end_ms,
                                                         std::uint64_t now_ms);

// How a ranked device is shown: its name and current IPv4 address; none for a device that is
// not ranked (unknown, or without a current IPv4 address).
struct RankedIdentity {
  std::string host;
  std::string ip4;
};
using IdentityLookup = std::function<std::optional<RankedIdentity>(const MacAddress&)>;

// The rows of the devices that `identify` knows, largest t_b first (equal ones keep MAC order),
// with rank, share of the total in percent and the totals. Byte sums saturate.
UsageRanking rank_usage(const std::map<MacAddress, LanWanCounters>& totals, NetworkType net,
                        const IdentityLookup& identify);

// {"status":"success","data":{...},"message":null}, compact, keys in field order.
std::string serialize_usage_ranking(const UsageRanking& ranking);

// GET /api/traffic/usage/ranking.
Result<HttpResponse> handle_get_usage_ranking(const HttpRequest& request,
                                              const TrafficContext& traffic);

}  // namespace mp

/*
 * Serves the per-device usage ranking. Bytes per device for a time window are summed from the
 * long-term store's hourly records plus the hour in progress. Each total is cut down to the side
 * asked for, and devices with no identity are dropped. The rest are sorted by total bytes and
 * given ranks and percent shares, and the JSON reply is written by hand. The handler checks the
 * inputs, sums under the store's ring lock, then ranks under the hostname bindings' read lock.
 */
#include "modules/traffic/api/usage_ranking.hpp"

#include <algorithm>
#include <iterator>
#include <mutex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "device/device_manager.hpp"
#include "device/hostname_bindings.hpp"
#include "modules/traffic/stores/long_term_store.hpp"
#include "web/json_text.hpp"
#include "web/replies.hpp"

namespace mp {
namespace {

// For wan or lan the other side's counters stay zero, so total_rx and total_tx count only the
// chosen side; for all, the counters pass through unchanged.
LanWanCounters sides(const LanWanCounters& bytes, NetworkType net) {
  switch (net) {
    case NetworkType::wan:
      return {.wan_rx = bytes.wan_rx, .wan_tx = bytes.wan_tx};
    case NetworkType::lan:
      return {.lan_rx = bytes.lan_rx, .lan_tx = bytes.lan_tx};
    case NetworkType::all:
      break;
  }
  return bytes;
}

std::string_view net_text(NetworkType net) {
  switch (net) {
    case NetworkType::wan:
      return "wan";
    case NetworkType::lan:
      return "lan";
    case NetworkType::all:
      break;
  }
  return "all";
}

// The shortest text that reads back as the same double, as the JSON library writes it
// (75.0, 33.333333333333336).
std::string percent_text(double pct) {
  return nlohmann::json(pct).dump();
}

}  // namespace

std::map<MacAddress, LanWanCounters> usage_window_totals(const LongTermStore& store,
                                                         std::uint64_t start_ms,
                                                         std::uint64_t end_ms,
                                                         std::uint64_t now_ms) {
  std::map<MacAddress, LanWanCounters> totals;
  {
    std::lock_guard lock(store.rings.mutex);
    for (const auto& [mac, ring] : store.rings.value) {
      bool any = false;
      LanWanCounters sum;
      for (const auto& [key, record] : ring.slots) {
        // Slots with ts_end_ms 0 are passed over. Only an hour's start decides whether the hour is
        // in the window, so an hour starting just before end_ms counts whole.
        if (record.ts_end_ms == 0) continue;
        if (record.ts_start_ms < start_ms || record.ts_start_ms >= end_ms) continue;
        sum = saturating_add(sum, hour_bytes_of(record));
        any = true;
      }
      // A device with no record in the window gets no entry here.
      if (any) totals.emplace(mac, sum);
    }
  }
  // Example with an hour of 3,600,000 ms: now_ms 9,000,000 gives hour_start 7,200,000. A window
  // ending at 7,200,001 then overlaps it and takes the whole hour in progress.
  const std::uint64_t hour_start = now_ms - now_ms % kHistoryHourMs;
  if (start_ms < hour_start + kHistoryHourMs && end_ms > hour_start) {
    for (const auto& [mac, hour] : snapshot_current_hour(store, now_ms)) {
      // operator[] makes an entry for a device seen only in the hour in progress.
      auto& sum = totals[mac];
      sum = saturating_add(sum, hour);
    }
  }
  return totals;
}

UsageRanking rank_usage(const std::map<MacAddress, LanWanCounters>& totals, NetworkType net,
                        const IdentityLookup& identify) {
  UsageRanking ranking;
  ranking.net = net_text(net);
  for (const auto& [mac, bytes] : totals) {
    auto identity = identify(mac);
    // Skipped devices add nothing to the totals, so the shares cover only the rows shown.
    if (!identity) continue;
    const auto chosen = sides(bytes, net);
    UsageRankingRow row;
    row.mac = format_mac(mac);
    row.host = std::move(identity->host);
    row.ip4 = std::move(identity->ip4);
    row.rx_b = chosen.total_rx();
    row.tx_b = chosen.total_tx();
    row.t_b = saturating_add(row.rx_b, row.tx_b);
    ranking.t_b = saturating_add(ranking.t_b, row.t_b);
    ranking.t_rx_b = saturating_add(ranking.t_rx_b, row.rx_b);
    ranking.t_tx_b = saturating_add(ranking.t_tx_b, row.tx_b);
    ranking.rows.push_back(std::move(row));
  }
  // A stable sort keeps ties in the map's MAC order.
  std::stable_sort(
      ranking.rows.begin(), ranking.rows.end(),
      [](const UsageRankingRow& a, const UsageRankingRow& b) { return a.t_b > b.t_b; });
  for (std::size_t i = 0; i < ranking.rows.size(); ++i) {
    auto& row = ranking.rows[i];
    row.r = i + 1;
    // With totals of 300, 100 and 0 the sum is 400 and pct is 75, 25 and 0. An all-zero sum leaves
    // every pct at 0 rather than dividing by zero.
    if (ranking.t_b != 0) {
      row.pct = static_cast<double>(row.t_b) / static_cast<double>(ranking.t_b) * 100.0;
    }
  }
  return ranking;
}

std::string serialize_usage_ranking(const UsageRanking& ranking) {
  std::string out;
  out.reserve(200 + ranking.rows.size() * 160);
  // Doubled braces are fmt escapes for literal JSON braces.
  fmt::format_to(std::back_inserter(out),
                 R"({{"status":"success","data":{{"start":{},"end":{},"net":)", ranking.start,
                 ranking.end);
  append_json_string(out, ranking.net);
  fmt::format_to(std::back_inserter(out), R"(,"t_b":{},"t_rx_b":{},"t_tx_b":{},"cnt":{},"r":[)",
                 ranking.t_b, ranking.t_rx_b, ranking.t_tx_b, ranking.rows.size());
  for (std::size_t i = 0; i < ranking.rows.size(); ++i) {
    const auto& row = ranking.rows[i];
    if (i > 0) out += ',';
    out += R"({"mac":)";
    append_json_string(out, row.mac);
    out += R"(,"host":)";
    append_json_string(out, row.host);
    out += R"(,"ip4":)";
    append_json_string(out, row.ip4);
    // The closing "}}" ends this row's object.
    fmt::format_to(std::back_inserter(out), R"(,"t_b":{},"rx_b":{},"tx_b":{},"pct":{},"r":{}}})",
                   row.t_b, row.rx_b, row.tx_b, percent_text(row.pct), row.r);
  }
  out += R"(]},"message":null})";
  return out;
}

Result<HttpResponse> handle_get_usage_ranking(const HttpRequest& request,
                                              const TrafficContext& traffic) {
  // A missing network_type means wan.
  const auto net = network_type_of(query_lowercase(request, "network_type", "wan"));
  if (!net) return error_response(400, "Invalid network_type: must be 'wan', 'lan', or 'all'");
  const std::uint64_t now = traffic_now_ms(traffic);
  const auto window = history_window(request, now);
  // An empty or reversed window is refused before any store is touched.
  if (window.start_ms >= window.end_ms) {
    return error_response(400, "Invalid time range: start_ms must be less than end_ms");
  }
  // Missing stores are a server-side failure, not a bad request.
  if (!traffic.long_term_store || !traffic.device_manager || !traffic.hostname_bindings) {
    return fail("traffic stores are not available");
  }

  const auto totals =
      usage_window_totals(*traffic.long_term_store, window.start_ms, window.end_ms, now);
  UsageRanking ranking;
  {
    // Bindings before the device table, the order of the device refresh.
    ReadLock bindings_lock(traffic.hostname_bindings->mutex);
    const auto& bound = traffic.hostname_bindings->names;
    const DeviceManager& manager = *traffic.device_manager;
    // The lookup runs inside this lock, so the bindings stay fixed for the whole ranking.
    ranking = rank_usage(totals, *net, [&](const MacAddress& mac) -> std::optional<RankedIdentity> {
      const auto device = get_device(manager, mac);
      if (!device || !device->current_ipv4) return std::nullopt;
      const auto& a = *device->current_ipv4;
      // An all-zero address counts as no current address.
      if (a == Ipv4Address{}) return std::nullopt;
      std::string host = device->hostname;
      if (host.empty()) {
        // The bound name is used only when the device has no hostname of its own.
        if (const auto it = bound.find(mac); it != bound.end()) host = it->second;
      }
      return RankedIdentity{std::move(host), fmt::format("{}.{}.{}.{}", a[0], a[1], a[2], a[3])};
    });
  }
  // rank_usage builds a fresh ranking, so the window is set on it afterwards.
  ranking.start = window.start_ms;
  ranking.end = window.end_ms;
  return json_response(serialize_usage_ranking(ranking));
}

}  // namespace mp

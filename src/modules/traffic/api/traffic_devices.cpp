/*
 * Builds the JSON device list for the traffic page from the device manager, the hostname bindings
 * and the long-term store. render_device_list copies each store once and makes one
 * TrafficDeviceRow per device, holding addresses, name, link, live rates and limits. Byte counts
 * come from the device's live counters, or, when a window is given, from hourly ring records plus
 * the hour in progress. Rows without an IPv4 address are dropped, and the rest are stably sorted
 * by IPv4 number and serialized with short field names. handle_get_traffic_devices checks the
 * optional start_ms/end_ms pair, and render_live_device_list gives the form with no window.
 */
#include "modules/traffic/api/traffic_devices.hpp"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "device/device_manager.hpp"
#include "device/hostname_bindings.hpp"
#include "device/shown_identity.hpp"
#include "device/topology.hpp"
#include "modules/traffic/stores/long_term_store.hpp"
#include "utils/decimal.hpp"
#include "utils/format_bytes.hpp"
#include "utils/ipv6_text.hpp"
#include "utils/log.hpp"
#include "web/json_text.hpp"
#include "web/replies.hpp"

namespace mp {
namespace {

// One hour in ms, used to find the start of the hour in progress.
constexpr std::uint64_t kHourMs = 3'600'000;

// Positions of the byte counts in a ring-range row.
constexpr std::size_t kRowWanRxBytes = 14;
constexpr std::size_t kRowWanTxBytes = 15;
constexpr std::size_t kRowLanRxBytes = 28;
constexpr std::size_t kRowLanTxBytes = 29;

// Treated as half-open [start_ms, end_ms) by the overlap test in render_device_list.
struct Window {
  std::uint64_t start_ms = 0;
  std::uint64_t end_ms = 0;
};

// Absent and unparsable text both give none. Example: start_ms=abc with no end_ms leaves both
// none, so the handler builds the live list with no window.
std::optional<std::uint64_t> query_number(const HttpRequest& request, const std::string& key) {
  const auto it = request.query_params.find(key);
  if (it == request.query_params.end()) return std::nullopt;
  const auto value = parse_integer<std::uint64_t>(it->second);
  return value ? std::optional(*value) : std::nullopt;
}

// Clamped to 0 before the epoch so the unsigned hour arithmetic never wraps.
std::uint64_t now_epoch_ms() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

std::uint32_t ipv4_number(const Ipv4Address& a) {
  return (std::uint32_t(a[0]) << 24) | (std::uint32_t(a[1]) << 16) | (std::uint32_t(a[2]) << 8) |
         std::uint32_t(a[3]);
}

std::string ipv4_text(std::uint32_t n) {
  return fmt::format("{}.{}.{}.{}", n >> 24, (n >> 16) & 0xff, (n >> 8) & 0xff, n & 0xff);
}

// All-zero addresses are skipped. The rest are formatted, sorted as text and deduplicated, so an
// address listed twice appears once.
std::vector<std::string> ipv6_texts(const std::vector<Ipv6Address>& addresses) {
  std::vector<std::string> texts;
  for (const auto& address : addresses) {
    if (std::all_of(address.begin(), address.end(), [](std::uint8_t b) { return b == 0; })) {
      continue;
    }
    texts.push_back(format_ipv6(address));
  }
  std::sort(texts.begin(), texts.end());
  texts.erase(std::unique(texts.begin(), texts.end()), texts.end());
  return texts;
}

// The window's byte counts of one device: its hourly records in the window, plus the hour in
// progress when the window reaches into it (`current_hour` is then the one copy of the
// accumulators taken for the whole list).
LanWanCounters window_byte_counts(
    const LongTermStore& store, const MacAddress& mac, const std::string& mac_text,
    const Window& window, const std::optional<std::map<MacAddress, LanWanCounters>>& current_hour) {
  // The logger is looked up once, on the first call, and then reused.
  static const auto log = logging::get(logging::kApiTraffic);
  // The byte texts cost more than the sums: made only when the lines are written.
  const bool debug = log->should_log(spdlog::level::debug);
  const auto log_counts = [&](std::string_view what, const LanWanCounters& counts) {
    if (!debug) return;
    log->debug("MAC {}: {} - WAN: {}/{} bytes, LAN: {}/{} bytes", mac_text, what,
               format_bytes(counts.wan_rx), format_bytes(counts.wan_tx),
               format_bytes(counts.lan_rx), format_bytes(counts.lan_tx));
  };
  // Sums the stored hourly records of this MAC in the window; the record count is used only in the
  // debug line.
  const auto stored = sum_ring_range(store, mac, window.start_ms, window.end_ms);
  LanWanCounters sums = stored.bytes;
  log->debug("MAC {}: ring query returned {} rows in time range", mac_text, stored.records);
  log_counts("ring data", sums);
  // No snapshot means the window does not reach the hour in progress. A snapshot without this MAC
  // means it has no increments this hour, and the stored sums stand alone.
  if (current_hour) {
    if (const auto it = current_hour->find(mac); it != current_hour->end()) {
      sums = saturating_add(sums, it->second);
      log_counts("included current-hour increments", it->second);
    } else {
      log->debug("MAC {}: no active current-hour increments found", mac_text);
    }
  } else {
    log->debug("MAC {}: query does not overlap current hour, skip accumulator", mac_text);
  }
  log_counts("final period data", sums);
  return sums;
}

void append_string_list(std::string& out, const std::vector<std::string>& texts) {
  out += '[';
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i > 0) out += ',';
    append_json_string(out, texts[i]);
  }
  out += ']';
}

}  // namespace

// stable_sort keeps devices with equal ip4 in the order list_devices returned them.
void sort_device_rows(std::vector<TrafficDeviceRow>& rows) {
  std::stable_sort(rows.begin(), rows.end(),
                   [](const auto& a, const auto& b) { return a.ip4 < b.ip4; });
}

std::string serialize_device_list(const std::vector<TrafficDeviceRow>& rows) {
  std::string out = R"({"status":"success","data":{"d":[)";
  // 420 bytes per row is only a reservation estimate.
  out.reserve(out.size() + rows.size() * 420);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const auto& row = rows[i];
    if (i > 0) out += ',';
    out += R"({"ip4":)";
    append_json_string(out, ipv4_text(row.ip4));
    out += R"(,"ip6":)";
    append_string_list(out, row.ip6);
    out += R"(,"mac":)";
    append_json_string(out, row.mac);
    out += R"(,"host":)";
    append_json_string(out, row.host);
    out += R"(,"conn":)";
    append_json_string(out, row.conn);
    out += R"(,"uplink":)";
    append_json_string(out, row.uplink);
    // The doubled closing brace ends each device object.
    fmt::format_to(std::back_inserter(out),
                   R"(,"w_ch":{},"t_rx_b":{},"t_tx_b":{},"t_rx_r":{},"t_tx_r":{},"w_rx_l":{},)"
                   R"("w_tx_l":{},"l_rx_b":{},"l_tx_b":{},"l_rx_r":{},"l_tx_r":{},"w_rx_b":{},)"
                   R"("w_tx_b":{},"w_rx_r":{},"w_tx_r":{},"last":{}}})",
                   row.w_ch, row.t_rx_b, row.t_tx_b, row.t_rx_r, row.t_tx_r, row.w_rx_l, row.w_tx_l,
                   row.l_rx_b, row.l_tx_b, row.l_rx_r, row.l_tx_r, row.w_rx_b, row.w_tx_b,
                   row.w_rx_r, row.w_tx_r, row.last);
  }
  out += R"(]},"message":null})";
  return out;
}

namespace {

Result<std::string> render_device_list(const TrafficContext& traffic,
                                       const std::optional<Window>& window) {
  static const auto log = logging::get(logging::kApiTraffic);
  const std::uint64_t now_ms = now_epoch_ms();
  // Floors now to the hour. Example: now_ms 7,250,000 gives hour_start 7,200,000; a window [0,
  // 7,200,001) overlaps that hour, but [0, 7,200,000) does not.
  const std::uint64_t hour_start = now_ms / kHourMs * kHourMs;
  const bool overlaps_current_hour =
      window && window->start_ms < hour_start + kHourMs && hour_start < window->end_ms;

  // Checked before any copy is taken, so a missing store fails the whole request instead of giving
  // a partial list.
  if (!traffic.device_manager || !traffic.hostname_bindings || !traffic.long_term_store) {
    return fail("traffic stores are not available");
  }
  const DeviceManager& manager = *traffic.device_manager;
  // Every store is copied once under its own lock and the list is built from the copies, so a
  // long window query never holds the names that the hostname refresh and the binding
  // endpoint write, nor the accumulators of the traffic cycle.
  const auto bindings = [&] {
    ReadLock lock(traffic.hostname_bindings->mutex);
    return traffic.hostname_bindings->names;
  }();
  const auto bridge_ports = manager.bridge_ports.copy();
  const auto wifi_channels = manager.wifi_channels.copy();
  const auto devices = list_devices(manager);
  std::optional<std::map<MacAddress, LanWanCounters>> current_hour;
  // One snapshot of the accumulators serves every device, so all rows add the same moment's hour.
  // Nothing is taken when there is no window or the window misses the hour.
  if (overlaps_current_hour) current_hour = snapshot_current_hour(*traffic.long_term_store, now_ms);

  std::vector<TrafficDeviceRow> rows;
  rows.reserve(devices.size());
  for (const auto& [mac, device] : devices) {
    TrafficDeviceRow row;
    // A device with no shown IPv4 keeps ip4 0 and is removed after the loop.
    if (const auto ipv4 = shown_ipv4(device)) row.ip4 = ipv4_number(*ipv4);
    row.ip6 = ipv6_texts(device.ipv6_addresses);
    row.mac = format_mac(mac);
    row.host = shown_hostname(device, bindings);
    row.conn = connection_type_of(manager, mac);
    if (const auto it = bridge_ports.find(mac); it != bridge_ports.end()) row.uplink = it->second;
    // The channel is looked up by the uplink text, which stays empty when the MAC has no bridge
    // port.
    if (row.conn == "wifi") {
      if (const auto it = wifi_channels.find(row.uplink); it != wifi_channels.end()) {
        row.w_ch = it->second;
      }
    }
    // Without a window the byte counts are the device's own totals; rates, limits and last-online
    // stay live in both cases.
    LanWanCounters bytes = device.bytes;
    if (window) {
      bytes = window_byte_counts(*traffic.long_term_store, mac, row.mac, *window, current_hour);
    }
    row.w_rx_b = bytes.wan_rx;
    row.w_tx_b = bytes.wan_tx;
    row.l_rx_b = bytes.lan_rx;
    row.l_tx_b = bytes.lan_tx;
    row.t_rx_b = bytes.total_rx();
    row.t_tx_b = bytes.total_tx();
    row.w_rx_r = device.rates.wan_rx;
    row.w_tx_r = device.rates.wan_tx;
    row.l_rx_r = device.rates.lan_rx;
    row.l_tx_r = device.rates.lan_tx;
    row.t_rx_r = device.rates.total_rx();
    row.t_tx_r = device.rates.total_tx();
    row.w_rx_l = device.wan_rx_rate_limit;
    row.w_tx_l = device.wan_tx_rate_limit;
    row.last = device.last_online_ts;
    if (log->should_log(spdlog::level::debug)) {
      log->debug(
          "MAC {}: final device stats - Total: {}/{} bytes, WAN: {}/{} bytes, LAN: {}/{} bytes",
          row.mac, format_bytes(row.t_rx_b), format_bytes(row.t_tx_b), format_bytes(row.w_rx_b),
          format_bytes(row.w_tx_b), format_bytes(row.l_rx_b), format_bytes(row.l_tx_b));
    }
    rows.push_back(std::move(row));
  }
  // ip4 0 marks a device with no shown IPv4 address; those rows are removed before sorting.
  std::erase_if(rows, [](const TrafficDeviceRow& row) { return row.ip4 == 0; });
  sort_device_rows(rows);
  return serialize_device_list(rows);
}

}  // namespace

Result<std::string> render_live_device_list(const TrafficContext& traffic) {
  return render_device_list(traffic, std::nullopt);
}

Result<HttpResponse> handle_get_traffic_devices(const HttpRequest& request,
                                                const TrafficContext& traffic) {
  std::optional<Window> window;
  // Any query parameter triggers the check, but only start_ms and end_ms matter. Example:
  // start_ms=5 alone gives 400, start_ms=5&end_ms=5 gives 400, and start_ms=5&end_ms=6 gives a 1
  // ms window.
  if (!request.query_params.empty()) {
    const auto start = query_number(request, "start_ms");
    const auto end = query_number(request, "end_ms");
    // An unparsable value counts as absent here, so a bad number beside a good one is reported as
    // a missing pair.
    if (start.has_value() != end.has_value()) {
      return error_response(400, "Invalid query: start_ms and end_ms must be provided together");
    }
    if (start && *start >= *end) {
      return error_response(400, "Invalid time range: start_ms must be less than end_ms");
    }
    if (start) window = Window{*start, *end};
  }
  auto body = render_device_list(traffic, window);
  if (!body) return std::unexpected(body.error());
  return json_response(std::move(*body));
}

}  // namespace mp

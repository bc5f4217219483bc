/*
 * Answers the metrics request by building its JSON by hand. It works out the real-time window that
 * ends now and reads from the real-time store: either the selected device's samples or the
 * timeline summed over all devices. Each entry is written as a timestamp followed by twelve
 * numbers. The MAC is parsed before the store is checked, so a bad MAC gets 400 even when the
 * stores are missing.
 */
#include "modules/traffic/api/traffic_metrics.hpp"

#include <iterator>

#include <fmt/format.h>

#include "modules/traffic/api/request_inputs.hpp"
#include "modules/traffic/stores/realtime_store.hpp"
#include "web/replies.hpp"

namespace mp {
namespace {

void append_metrics_row(std::string& out, std::uint64_t ts_ms,
                        const std::array<std::uint64_t, 12>& fields) {
  // Writes one JSON array: ts 5000 with all twelve fields 0 gives [5000,0,0,0,0,0,0,0,0,0,0,0,0].
  fmt::format_to(std::back_inserter(out), "[{},{}]", ts_ms, fmt::join(fields, ","));
}

}  // namespace

Result<HttpResponse> handle_get_traffic_metrics(const HttpRequest& request,
                                                const TrafficContext& traffic) {
  const std::uint64_t now = traffic_now_ms(traffic);
  const std::uint64_t span = std::uint64_t{traffic.options.traffic.traffic_realtime_window} * 1000;
  // Clamped at zero so an early clock cannot wrap: with now 30000 ms and a 60 s window, start is
  // 0.
  const std::uint64_t start = now >= span ? now - span : 0;
  const auto selected = selected_device(request);
  if (!selected) return error_response(400, "Invalid MAC: " + selected.error().message());
  if (!traffic.realtime_store) return fail("traffic stores are not available");

  // The "mac" string is left open here; each branch closes it with the formatted address or the
  // word all.
  std::string out = fmt::format(R"({{"status":"success","data":{{"retention_seconds":{},"mac":")",
                                traffic.options.traffic.traffic_realtime_window);
  if (*selected) {
    const auto samples = device_realtime_samples(*traffic.realtime_store, **selected, start, now);
    out += format_mac(**selected);
    out += R"(","metrics":[)";
    // About 160 bytes per row are reserved so the appends rarely reallocate.
    out.reserve(out.size() + samples.size() * 160);
    for (std::size_t i = 0; i < samples.size(); ++i) {
      const auto& s = samples[i];
      if (i > 0) out += ',';
      append_metrics_row(out, s.ts_ms,
                         {s.total_rx_rate, s.total_tx_rate, s.lan_rx_rate, s.lan_tx_rate,
                          s.wan_rx_rate, s.wan_tx_rate, s.total_rx_bytes, s.total_tx_bytes,
                          s.lan_rx_bytes, s.lan_tx_bytes, s.wan_rx_bytes, s.wan_tx_bytes});
    }
  } else {
    const auto rows = aggregate_realtime_timeline(*traffic.realtime_store, start, now);
    out += R"(all","metrics":[)";
    out.reserve(out.size() + rows.size() * 160);
    for (std::size_t i = 0; i < rows.size(); ++i) {
      if (i > 0) out += ',';
      append_metrics_row(out, rows[i].ts_ms, rows[i].sums);
    }
  }
  out += R"(]},"message":null})";
  return json_response(std::move(out));
}

}  // namespace mp

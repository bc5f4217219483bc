#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "modules/traffic/traffic_context.hpp"
#include "utils/error.hpp"
#include "web/http_message.hpp"

namespace mp {

// One element of the device list "d", with the short keys clients expect.
struct TrafficDeviceRow {
  std::uint32_t ip4 = 0;  // a.b.c.d as (a << 24) | (b << 16) | (c << 8) | d
  std::vector<std::string> ip6;
  std::string mac;
  std::string host;
  std::string conn;
  std::string uplink;
  std::uint32_t w_ch = 0;
  std::uint64_t t_rx_b = 0, t_tx_b = 0, t_rx_r = 0, t_tx_r = 0;
  std::uint64_t w_rx_l = 0, w_tx_l = 0;
  std::uint64_t l_rx_b = 0, l_tx_b = 0, l_rx_r = 0, l_tx_r = 0;
  std::uint64_t w_rx_b = 0, w_tx_b = 0, w_rx_r = 0, w_tx_r = 0;
  std::uint64_t last = 0;
};

// Stable sort by the IPv4 address as a number (first octet most significant).
void sort_device_rows(std::vector<TrafficDeviceRow>& rows);

// {"status":"success","data":{"d":[rows...]},"message":null}, compact, keys in their order.
std::string serialize_device_list(const std::vector<TrafficDeviceRow>& rows);

// The body of the live list (no window): every device with an IPv4 address.
Result<std::string> render_live_device_list(const TrafficContext& traffic);

// GET /api/traffic/devices: every device with an IPv4 address, live, or with the byte counts
// summed over [start_ms, end_ms) from the hourly history and the hour in progress.
Result<HttpResponse> handle_get_traffic_devices(const HttpRequest& request,
                                                const TrafficContext& traffic);

}  // namespace mp

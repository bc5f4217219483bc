/*
 * Builds the devices reply from one copied snapshot of the connection stats. Each device becomes a
 * row with its formatted MAC and IPv4 and, when one is bound, its hostname. The rows are sorted by
 * numeric address and written, with the global counts, into an ordered JSON object inside the
 * API's success envelope. A failed serialization becomes the handler's error instead of a reply.
 */
#include "modules/connection/api/connection_devices.hpp"

#include <algorithm>
#include <mutex>

#include <nlohmann/json.hpp>

#include "device/hostname_bindings.hpp"
#include "modules/connection/conntrack_listing.hpp"
#include "web/api_response.hpp"
#include "web/replies.hpp"

namespace mp {
namespace {

std::uint32_t address_number(const std::string& text) {
  const auto address = conntrack_ipv4_value(text);
  if (!address) return 0;
  const auto& a = *address;
  return (std::uint32_t(a[0]) << 24) | (std::uint32_t(a[1]) << 16) | (std::uint32_t(a[2]) << 8) |
         std::uint32_t(a[3]);
}

// ordered_json keeps insertion order, so the key order written here is the key order of each
// element of "d" on the wire.
nlohmann::ordered_json row_json(const DeviceConnectionRow& row) {
  nlohmann::ordered_json json;
  json["mac"] = row.mac;
  json["ip4"] = row.ip4;
  json["host"] = row.host;
  json["tcp"] = row.tcp;
  json["udp"] = row.udp;
  json["tcp_est"] = row.tcp_est;
  json["tcp_tw"] = row.tcp_tw;
  json["tcp_cw"] = row.tcp_cw;
  json["total"] = row.total;
  json["last"] = row.last;
  return json;
}

nlohmann::ordered_json global_json(const GlobalConnectionStats& global) {
  nlohmann::ordered_json json;
  json["total"] = global.total;
  json["tcp"] = global.tcp;
  json["udp"] = global.udp;
  json["tcp_est"] = global.tcp_est;
  json["tcp_tw"] = global.tcp_tw;
  json["tcp_cw"] = global.tcp_cw;
  json["last"] = global.last;
  return json;
}

}  // namespace

DeviceConnectionRow build_device_connection_row(const DeviceConnectionStats& device,
                                                const std::map<MacAddress, std::string>& names) {
  DeviceConnectionRow row;
  row.mac = format_mac(device.mac);
  row.ip4 = format_ipv4(device.ip);
  // A MAC with no binding leaves host as an empty string, so the key is still present in the
  // reply.
  if (const auto name = names.find(device.mac); name != names.end()) row.host = name->second;
  row.tcp = device.tcp;
  row.udp = device.udp;
  row.tcp_est = device.tcp_est;
  row.tcp_tw = device.tcp_tw;
  row.tcp_cw = device.tcp_cw;
  row.total = device.total;
  row.last = device.last;
  return row;
}

void sort_device_connection_rows(std::vector<DeviceConnectionRow>& rows) {
  // Because the sort is stable, rows sharing an address keep the order in which stats.devices
  // yielded them.
  std::stable_sort(rows.begin(), rows.end(),
                   [](const DeviceConnectionRow& a, const DeviceConnectionRow& b) {
                     return address_number(a.ip4) < address_number(b.ip4);
                   });
}

Result<HttpResponse> handle_connection_devices(const ConnectionContext& context) {
  // Every part of the reply ("g", "d" and "last") is read from this one copy, so they all come
  // from the same snapshot.
  const ConnectionStats stats = context.connection_stats->copy();

  std::vector<DeviceConnectionRow> rows;
  rows.reserve(stats.devices.size());
  {
    // Never held together with the store's lock.
    ReadLock lock(context.hostname_bindings->mutex);
    for (const auto& [mac, device] : stats.devices) {
      rows.push_back(build_device_connection_row(device, context.hostname_bindings->names));
    }
  }
  sort_device_connection_rows(rows);

  nlohmann::ordered_json data;
  data["g"] = global_json(stats.global);
  data["d"] = nlohmann::ordered_json::array();
  for (const auto& row : rows) data["d"].push_back(row_json(row));
  // "cnt" always equals the length of "d".
  data["cnt"] = rows.size();
  data["last"] = stats.last_update;
  // The error from serializing propagates as the handler's result rather than as an error reply.
  auto body = serialize_api_response(ApiResponse{"success", std::move(data), std::nullopt});
  if (!body) return std::unexpected(body.error());
  return json_response(std::move(*body));
}

}  // namespace mp

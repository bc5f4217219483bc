/*
 * Serialises an ExportBatch into the exporter's JSON POST body. ordered_json keeps keys in
 * insertion order, so each row's keys follow the assignments below, and the body's ts_ms comes
 * before devices.
 */
#include "modules/traffic/export/export_device.hpp"

#include <nlohmann/json.hpp>

namespace mp {

std::string export_body_json(const ExportBatch& batch) {
  // Starting as an empty array means a batch with no devices gives "devices":[] rather than null.
  nlohmann::ordered_json devices = nlohmann::ordered_json::array();
  for (const ExportDevice& d : batch.devices) {
    nlohmann::ordered_json row;
    // Strings go in as stored; no formatting of the MAC or IP happens here.
    row["mac"] = d.mac;
    row["ip"] = d.ip;
    row["hostname"] = d.hostname;
    row["total_rx_bytes"] = d.total_rx_bytes;
    row["total_tx_bytes"] = d.total_tx_bytes;
    row["total_rx_rate"] = d.total_rx_rate;
    row["total_tx_rate"] = d.total_tx_rate;
    row["lan_rx_bytes"] = d.lan_rx_bytes;
    row["lan_tx_bytes"] = d.lan_tx_bytes;
    row["lan_rx_rate"] = d.lan_rx_rate;
    row["lan_tx_rate"] = d.lan_tx_rate;
    row["wan_rx_bytes"] = d.wan_rx_bytes;
    row["wan_tx_bytes"] = d.wan_tx_bytes;
    row["wan_rx_rate"] = d.wan_rx_rate;
    row["wan_tx_rate"] = d.wan_tx_rate;
    row["last_online_ts"] = d.last_online_ts;
    devices.push_back(std::move(row));
  }
  nlohmann::ordered_json body;
  body["ts_ms"] = batch.ts_ms;
  body["devices"] = std::move(devices);
  // A host name learnt from a DHCP client may hold invalid UTF-8; replace it, never throw.
  return body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace mp

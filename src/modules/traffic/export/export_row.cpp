#include "modules/traffic/export/export_row.hpp"

#include "utils/ip_address.hpp"

namespace mp {

ExportDevice make_export_device(const Device& device,
                                const std::map<MacAddress, std::string>& bindings) {
  ExportDevice row;
  row.mac = format_mac(device.mac);
  if (device.current_ipv4) {
    row.ip = format_ipv4(*device.current_ipv4);
  } else if (!device.ipv4_history.empty()) {
    row.ip = format_ipv4(device.ipv4_history.back());
  } else {
    row.ip = "0.0.0.0";
  }
  if (!device.hostname.empty()) {
    row.hostname = device.hostname;
  } else if (auto bound = bindings.find(device.mac); bound != bindings.end()) {
    row.hostname = bound->second;
  }
  row.total_rx_bytes = device.lan_rx_bytes + device.wan_rx_bytes;
  row.total_tx_bytes = device.lan_tx_bytes + device.wan_tx_bytes;
  row.total_rx_rate = device.lan_rx_rate + device.wan_rx_rate;
  row.total_tx_rate = device.lan_tx_rate + device.wan_tx_rate;
  row.lan_rx_bytes = device.lan_rx_bytes;
  row.lan_tx_bytes = device.lan_tx_bytes;
  row.lan_rx_rate = device.lan_rx_rate;
  row.lan_tx_rate = device.lan_tx_rate;
  row.wan_rx_bytes = device.wan_rx_bytes;
  row.wan_tx_bytes = device.wan_tx_bytes;
  row.wan_rx_rate = device.wan_rx_rate;
  row.wan_tx_rate = device.wan_tx_rate;
  row.last_online_ts = device.last_online_ts;
  return row;
}

}  // namespace mp

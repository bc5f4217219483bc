#include "modules/traffic/export/export_row.hpp"

#include "device/shown_identity.hpp"
#include "utils/ip_address.hpp"

namespace mp {

ExportDevice make_export_device(const Device& device,
                                const std::map<MacAddress, std::string>& bindings) {
  ExportDevice row;
  row.mac = format_mac(device.mac);
  row.ip = format_ipv4(shown_ipv4(device).value_or(Ipv4Address{}));
  row.hostname = shown_hostname(device, bindings);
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

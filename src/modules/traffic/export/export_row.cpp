/*
 * Builds one device's exported row by copying its MAC, shown IPv4 address, shown host name,
 * last-online time, and its byte counters and rates as totals and as LAN and WAN parts.
 */
#include "modules/traffic/export/export_row.hpp"

#include "device/shown_identity.hpp"
#include "utils/ip_address.hpp"

namespace mp {

ExportDevice make_export_device(const Device& device,
                                const std::map<MacAddress, std::string>& bindings) {
  ExportDevice row;
  row.mac = format_mac(device.mac);
  // With no shown IPv4, a default-constructed Ipv4Address is formatted, so the field is never left
  // empty.
  row.ip = format_ipv4(shown_ipv4(device).value_or(Ipv4Address{}));
  row.hostname = shown_hostname(device, bindings);
  row.total_rx_bytes = device.bytes.total_rx();
  row.total_tx_bytes = device.bytes.total_tx();
  row.total_rx_rate = device.rates.total_rx();
  row.total_tx_rate = device.rates.total_tx();
  row.lan_rx_bytes = device.bytes.lan_rx;
  row.lan_tx_bytes = device.bytes.lan_tx;
  row.lan_rx_rate = device.rates.lan_rx;
  row.lan_tx_rate = device.rates.lan_tx;
  row.wan_rx_bytes = device.bytes.wan_rx;
  row.wan_tx_bytes = device.bytes.wan_tx;
  row.wan_rx_rate = device.rates.wan_rx;
  row.wan_tx_rate = device.rates.wan_tx;
  row.last_online_ts = device.last_online_ts;
  return row;
}

}  // namespace mp

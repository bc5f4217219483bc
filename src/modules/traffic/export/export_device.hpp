#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace mp {

// One device of the exported device list; the fields' order is the JSON key order.
struct ExportDevice {
  std::string mac;
  std::string ip;
  std::string hostname;
  std::uint64_t total_rx_bytes = 0;
  std::uint64_t total_tx_bytes = 0;
  std::uint64_t total_rx_rate = 0;
  std::uint64_t total_tx_rate = 0;
  std::uint64_t lan_rx_bytes = 0;
  std::uint64_t lan_tx_bytes = 0;
  std::uint64_t lan_rx_rate = 0;
  std::uint64_t lan_tx_rate = 0;
  std::uint64_t wan_rx_bytes = 0;
  std::uint64_t wan_tx_bytes = 0;
  std::uint64_t wan_rx_rate = 0;
  std::uint64_t wan_tx_rate = 0;
  std::uint64_t last_online_ts = 0;

  bool operator==(const ExportDevice&) const = default;
};

// The list a cycle hands to the exporter, with the cycle's time.
struct ExportBatch {
  std::uint64_t ts_ms = 0;
  std::vector<ExportDevice> devices;
};

// The POST body: {"ts_ms":N,"devices":[{...16 keys...},...]}, compact, keys in record order.
std::string export_body_json(const ExportBatch& batch);

}  // namespace mp

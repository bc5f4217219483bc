/*
 * Checks export_body_json, which writes an ExportBatch as compact JSON: ts_ms first, then a
 * devices array whose objects list every field in the record's order. Strings are escaped, and
 * invalid UTF-8 is replaced.
 */
#include "modules/traffic/export/export_device.hpp"

#include <gtest/gtest.h>

namespace mp {
namespace {

TEST(ExportBody, CompactWithKeysInRecordOrder) {
  struct Row {
    const char* name;
    ExportBatch batch;
    std::string body;
  };
  // Each counter gets its own value from 1 to 12 so a swapped or misplaced key shows in the text.
  // last_online_ts is the largest 64-bit unsigned value, which must print in full without
  // rounding.
  ExportDevice phone{.mac = "aa:bb:cc:dd:ee:01",
                     .ip = "192.168.1.20",
                     .hostname = "phone \"A\"",
                     .total_rx_bytes = 1,
                     .total_tx_bytes = 2,
                     .total_rx_rate = 3,
                     .total_tx_rate = 4,
                     .lan_rx_bytes = 5,
                     .lan_tx_bytes = 6,
                     .lan_rx_rate = 7,
                     .lan_tx_rate = 8,
                     .wan_rx_bytes = 9,
                     .wan_tx_bytes = 10,
                     .wan_rx_rate = 11,
                     .wan_tx_rate = 12,
                     .last_online_ts = 18446744073709551615u};
  // Only mac, ip and hostname are set, so every counter and the timestamp print as 0. The 0xFF
  // byte in the host name becomes the replacement character's three bytes.
  ExportDevice bad_name{.mac = "aa:bb:cc:dd:ee:02", .ip = "0.0.0.0", .hostname = "x\xff"};
  const Row rows[] = {
      {"no devices", {.ts_ms = 5, .devices = {}}, R"({"ts_ms":5,"devices":[]})"},
      {"one device",
       {.ts_ms = 1765645500123, .devices = {phone}},
       R"({"ts_ms":1765645500123,"devices":[{"mac":"aa:bb:cc:dd:ee:01","ip":"192.168.1.20",)"
       R"("hostname":"phone \"A\"","total_rx_bytes":1,"total_tx_bytes":2,"total_rx_rate":3,)"
       R"("total_tx_rate":4,"lan_rx_bytes":5,"lan_tx_bytes":6,"lan_rx_rate":7,"lan_tx_rate":8,)"
       R"("wan_rx_bytes":9,"wan_tx_bytes":10,"wan_rx_rate":11,"wan_tx_rate":12,)"
       R"("last_online_ts":18446744073709551615}]})"},
      {"invalid UTF-8 in a host name is replaced",
       {.ts_ms = 1, .devices = {bad_name}},
       R"({"ts_ms":1,"devices":[{"mac":"aa:bb:cc:dd:ee:02","ip":"0.0.0.0","hostname":"x)"
       "\xEF\xBF\xBD"
       R"(",)"
       R"("total_rx_bytes":0,"total_tx_bytes":0,"total_rx_rate":0,"total_tx_rate":0,)"
       R"("lan_rx_bytes":0,"lan_tx_bytes":0,"lan_rx_rate":0,"lan_tx_rate":0,"wan_rx_bytes":0,)"
       R"("wan_tx_bytes":0,"wan_rx_rate":0,"wan_tx_rate":0,"last_online_ts":0}]})"},
  };
  // Each batch must produce exactly the expected text, key order and spacing included.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(export_body_json(row.batch), row.body);
  }
}

}  // namespace
}  // namespace mp

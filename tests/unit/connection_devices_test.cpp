/*
 * Tests `handle_connection_devices`, which renders the stats store and hostname bindings as a JSON
 * reply. `devices_reply` checks the status and content type, then parses the body. It uses
 * `ordered_json`, so `dump()` keeps key order and the expected strings also pin that order.
 */
#include "modules/connection/api/connection_devices.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "device/hostname_bindings.hpp"

namespace mp {
namespace {

using DevicesJson = nlohmann::ordered_json;

ConnectionContext devices_context() {
  return ConnectionContext{std::make_shared<ConnectionStatsStore>(),
                           std::make_shared<HostnameBindings>(), Ipv4Address{192, 168, 1, 1},
                           Ipv4Address{255, 255, 255, 0}};
}

DevicesJson devices_reply(const ConnectionContext& context) {
  const auto reply = handle_connection_devices(context);
  EXPECT_TRUE(reply.has_value());
  // On a failed reply it returns null JSON, so the callers' comparisons fail instead of
  // dereferencing an empty result.
  if (!reply) return nullptr;
  EXPECT_EQ(reply->status_code, 200);
  EXPECT_EQ(reply->content_type, "application/json");
  return DevicesJson::parse(reply->body);
}

TEST(ConnectionDevices, BeforeTheFirstCycleEverythingIsZero) {
  const auto context = devices_context();
  EXPECT_EQ(devices_reply(context).dump(),
            R"({"status":"success","data":{"g":{"total":0,"tcp":0,"udp":0,"tcp_est":0,)"
            R"("tcp_tw":0,"tcp_cw":0,"last":0},"d":[],"cnt":0,"last":0},"message":null})");
}

TEST(ConnectionDevices, RowsByAddressWithTheirBoundNames) {
  const auto context = devices_context();
  const MacAddress named{0x02, 0, 0, 0, 0, 0x01};
  const MacAddress unnamed{0x02, 0, 0, 0, 0, 0x02};
  ConnectionStats stats;
  // Order: total, tcp, udp, tcp_est, tcp_tw, tcp_cw, last.
  stats.global = {5, 3, 2, 1, 1, 1, 9'000};
  stats.last_update = 9'000;
  // Order after MAC and IP: tcp, udp, tcp_est, tcp_tw, tcp_cw, total, last.
  stats.devices[named] = {named, {192, 168, 1, 10}, 2, 1, 1, 1, 0, 3, 9'000};
  stats.devices[unnamed] = {unnamed, {192, 168, 1, 2}, 1, 1, 0, 0, 1, 2, 9'000};
  context.connection_stats->replace(stats);
  // The quotes must come back escaped in `host`. The unnamed device gets an empty string.
  context.hostname_bindings->names[named] = "laptop \"kitchen\"";

  const auto reply = devices_reply(context);
  EXPECT_EQ(reply["data"].dump(),
            R"({"g":{"total":5,"tcp":3,"udp":2,"tcp_est":1,"tcp_tw":1,"tcp_cw":1,"last":9000},)"
            R"("d":[{"mac":"02:00:00:00:00:02","ip4":"192.168.1.2","host":"","tcp":1,"udp":1,)"
            R"("tcp_est":0,"tcp_tw":0,"tcp_cw":1,"total":2,"last":9000},)"
            R"({"mac":"02:00:00:00:00:01","ip4":"192.168.1.10","host":"laptop \"kitchen\"",)"
            R"("tcp":2,"udp":1,"tcp_est":1,"tcp_tw":1,"tcp_cw":0,"total":3,"last":9000}],)"
            R"("cnt":2,"last":9000})");
}

// Sorting compares addresses as numbers, so .9 comes before .10 (text would put .10 first). A
// non-address counts as 0, and rows with equal addresses keep their input order.
TEST(ConnectionDevices, SortIsNumericAndStable) {
  std::vector<DeviceConnectionRow> rows(4);
  rows[0].ip4 = "192.168.1.10";
  rows[0].mac = "first of .10";
  rows[1].ip4 = "192.168.1.9";
  rows[2].ip4 = "192.168.1.10";
  rows[2].mac = "second of .10";
  rows[3].ip4 = "not an address";  // counts as 0
  sort_device_connection_rows(rows);
  EXPECT_EQ(rows[0].ip4, "not an address");
  EXPECT_EQ(rows[1].ip4, "192.168.1.9");
  EXPECT_EQ(rows[2].mac, "first of .10");
  EXPECT_EQ(rows[3].mac, "second of .10");
}

}  // namespace
}  // namespace mp

#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "support/daemon_process.hpp"
#include "support/device_list_reply.hpp"
#include "support/eventually.hpp"
#include "support/netns.hpp"
#include "support/temp_dir.hpp"
#include "support/traffic_api_fixture.hpp"
#include "utils/mac.hpp"

namespace mp::traffic_api_e2e_test {
namespace {

using test::DaemonLaunch;
using test::DaemonProcess;
using Json = nlohmann::ordered_json;

// The reply's "data" when it is the success envelope, else null.
Json success_data(const test::HttpReply& reply) {
  if (reply.status != 200) return nullptr;
  auto body = Json::parse(reply.body, nullptr, false);
  if (body.is_discarded() || body["status"] != "success") return nullptr;
  return body["data"];
}

Json device_row(std::uint16_t port, const std::string& mac) {
  return test::device_row_of(test::device_list_rows(port), mac);
}

TEST(TrafficApiEndToEnd, AScheduledLimitSetOverHttpReachesTheDeviceListUntilDeleted) {
  MP_SKIP_UNLESS_ROOT("needs root for namespaces and eBPF");
  auto net = test::TestNetwork::create();
  ASSERT_TRUE(net.has_value()) << net.error().message();
  ASSERT_TRUE(net->ping_until_answered().has_value());
  auto started =
      DaemonProcess::start(DaemonLaunch{{"--iface", net->host_if(), "--enable-traffic"}, true, {}});
  ASSERT_TRUE(started.has_value()) << started.error().message();
  auto& daemon = **started;
  ASSERT_TRUE(daemon.wait_for_line("HTTP server listening on 127.0.0.1:")) << daemon.stderr_text();
  const std::string mac = format_mac(net->ns_mac());
  Json row;
  test::eventually(
      [&] {
        row = device_row(daemon.port(), mac);
        return row.is_object();
      },
      std::chrono::seconds(60));
  ASSERT_TRUE(row.is_object()) << daemon.stderr_text();
  EXPECT_EQ(row["w_rx_l"], 0u);

  // Every day, the whole day: in force whenever the cycle looks.
  const auto created =
      test::http_call(daemon.port(), "POST", "/api/traffic/limits/schedule",
                      fmt::format(R"({{"mac":"{}","time_slot":{{"start":"00:00","end":"23:59",)"
                                  R"("days":[1,2,3,4,5,6,7]}},"wan_rx_rate_limit":125000,)"
                                  R"("wan_tx_rate_limit":64000}})",
                                  mac));
  const auto id = success_data(created);
  ASSERT_TRUE(id.is_object()) << created.body;
  test::eventually(
      [&] {
        row = device_row(daemon.port(), mac);
        return row.is_object() && row["w_rx_l"] == 125000u && row["w_tx_l"] == 64000u;
      },
      std::chrono::seconds(30));
  EXPECT_EQ(row["w_rx_l"], 125000u) << daemon.stderr_text();
  EXPECT_EQ(row["w_tx_l"], 64000u);
  EXPECT_EQ(test::read_file(daemon.data_dir() / "rate_limits_schedule.txt").find(mac) !=
                std::string::npos,
            true);

  // The device's per-second samples and its place in the ranking come from the same cycle.
  ASSERT_TRUE(net->ping_until_answered({.payload = 500}).has_value());
  Json metrics;
  test::eventually(
      [&] {
        metrics =
            success_data(test::http_call(daemon.port(), "GET", "/api/traffic/metrics?mac=" + mac));
        return metrics.is_object() && !metrics["metrics"].empty();
      },
      std::chrono::seconds(30));
  ASSERT_TRUE(metrics.is_object());
  EXPECT_EQ(metrics["mac"], mac);
  EXPECT_EQ(metrics["retention_seconds"], 600u);
  const auto ranking = success_data(
      test::http_call(daemon.port(), "GET", "/api/traffic/usage/ranking?network_type=all"));
  ASSERT_TRUE(ranking.is_object());
  EXPECT_GE(ranking["cnt"].get<std::uint64_t>(), 1u);

  const auto removed =
      test::http_call(daemon.port(), "DELETE", "/api/traffic/limits/schedule",
                      fmt::format(R"({{"id":"{}"}})", id["id"].get<std::string>()));
  EXPECT_EQ(removed.status, 200) << removed.body;
  // With no rule left, the next cycles show no limit in force.
  test::eventually(
      [&] {
        row = device_row(daemon.port(), mac);
        return row.is_object() && row["w_rx_l"] == 0u && row["w_tx_l"] == 0u;
      },
      std::chrono::seconds(30));
  EXPECT_EQ(row["w_rx_l"], 0u) << daemon.stderr_text();
  EXPECT_EQ(row["w_tx_l"], 0u);

  daemon.send_signal(SIGINT);
  EXPECT_EQ(daemon.wait_exit().code, 0);
}

TEST(TrafficApiEndToEnd, AQuotaSetOverHttpSurvivesARestart) {
  MP_SKIP_UNLESS_ROOT("needs root for namespaces and eBPF");
  auto net = test::TestNetwork::create();
  ASSERT_TRUE(net.has_value()) << net.error().message();
  test::TempDir data;
  std::uint16_t port = 0;
  // Our own data directory and port, so that the second start finds the first one's files.
  const auto launch = [&] {
    port = test::free_loopback_port();
    return DaemonProcess::start(
        DaemonLaunch{{"--iface", net->host_if(), "--enable-traffic", "--data-dir",
                      data.path().string(), "--port", std::to_string(port)},
                     false,
                     {}});
  };
  const std::string set =
      R"({"mac":"02:aa:00:00:00:01","minute_bytes":0,"hourly_bytes":1000,"daily_bytes":0,)"
      R"("weekly_bytes":0,"monthly_bytes":0,"total_bytes":5000})";
  {
    auto started = launch();
    ASSERT_TRUE(started.has_value()) << started.error().message();
    auto& daemon = **started;
    ASSERT_TRUE(daemon.wait_for_line("HTTP server listening on 127.0.0.1:"))
        << daemon.stderr_text();
    const auto reply = test::http_call(port, "POST", "/api/traffic/quotas", set);
    const auto row = success_data(reply);
    ASSERT_TRUE(row.is_object()) << reply.body;
    EXPECT_EQ(row["hourly_bytes"], 1000u);
    const auto listed = success_data(test::http_call(port, "GET", "/api/traffic/quotas"));
    ASSERT_TRUE(listed.is_object());
    ASSERT_EQ(listed["quotas"].size(), 1u);
    EXPECT_EQ(listed["quotas"][0]["mac"], "02:aa:00:00:00:01");
    daemon.send_signal(SIGINT);
    EXPECT_EQ(daemon.wait_exit().code, 0);
  }
  auto started = launch();
  ASSERT_TRUE(started.has_value()) << started.error().message();
  auto& daemon = **started;
  ASSERT_TRUE(daemon.wait_for_line("HTTP server listening on 127.0.0.1:")) << daemon.stderr_text();
  const auto listed = success_data(test::http_call(port, "GET", "/api/traffic/quotas"));
  ASSERT_TRUE(listed.is_object()) << daemon.stderr_text();
  ASSERT_EQ(listed["quotas"].size(), 1u);
  EXPECT_EQ(listed["quotas"][0]["mac"], "02:aa:00:00:00:01");
  EXPECT_EQ(listed["quotas"][0]["hourly_bytes"], 1000u);
  EXPECT_EQ(listed["quotas"][0]["total_bytes"], 5000u);
  daemon.send_signal(SIGINT);
  EXPECT_EQ(daemon.wait_exit().code, 0);
}

TEST(TrafficApiEndToEnd, RemovingADeviceTakesItsSettingsAlong) {
  MP_SKIP_UNLESS_ROOT("needs root for namespaces and eBPF");
  auto net = test::TestNetwork::create();
  ASSERT_TRUE(net.has_value()) << net.error().message();
  ASSERT_TRUE(net->ping_until_answered().has_value());
  auto started =
      DaemonProcess::start(DaemonLaunch{{"--iface", net->host_if(), "--enable-traffic"}, true, {}});
  ASSERT_TRUE(started.has_value()) << started.error().message();
  auto& daemon = **started;
  ASSERT_TRUE(daemon.wait_for_line("HTTP server listening on 127.0.0.1:")) << daemon.stderr_text();
  const std::string mac = format_mac(net->ns_mac());
  test::eventually([&] { return device_row(daemon.port(), mac).is_object(); },
                   std::chrono::seconds(60));
  ASSERT_TRUE(device_row(daemon.port(), mac).is_object()) << daemon.stderr_text();

  const auto port = daemon.port();
  const auto mac_body = fmt::format(R"({{"mac":"{}"}})", mac);
  for (const auto& [method, path, body] :
       std::vector<std::tuple<std::string, std::string, std::string>>{
           {"POST", "/api/traffic/bindings",
            fmt::format(R"({{"mac":"{}","hostname":"lab"}})", mac)},
           {"POST", "/api/traffic/rate_limit/whitelist", mac_body},
           {"POST", "/api/traffic/quotas",
            fmt::format(R"({{"mac":"{}","hourly_bytes":1,"daily_bytes":2,"weekly_bytes":3,)"
                        R"("monthly_bytes":4,"total_bytes":5}})",
                        mac)},
           {"POST", "/api/traffic/limits/schedule",
            fmt::format(R"({{"mac":"{}","time_slot":["01:00","02:00",[1]],)"
                        R"("wan_rx_rate_limit":1,"wan_tx_rate_limit":2}})",
                        mac)},
       }) {
    SCOPED_TRACE(path);
    EXPECT_EQ(test::http_call(port, method, path, body).status, 200);
  }
  EXPECT_EQ(device_row(port, mac)["host"], "lab");

  const auto removed = test::http_call(port, "DELETE", "/api/traffic/devices", mac_body);
  EXPECT_EQ(removed.status, 200) << removed.body;
  EXPECT_TRUE(daemon.wait_for_line("Device deleted: " + mac));
  EXPECT_EQ(success_data(test::http_call(port, "GET", "/api/traffic/bindings"))["bindings"],
            Json::array());
  EXPECT_EQ(success_data(test::http_call(port, "GET", "/api/traffic/quotas"))["quotas"],
            Json::array());
  EXPECT_EQ(success_data(test::http_call(port, "GET", "/api/traffic/limits/schedule"))["limits"],
            Json::array());
  EXPECT_EQ(success_data(test::http_call(port, "GET", "/api/traffic/rate_limit/whitelist"))["macs"],
            Json::array());
  EXPECT_EQ(test::read_file(daemon.data_dir() / "rate_limit_policy.txt"), "false\n0 0\n\n");

  daemon.send_signal(SIGINT);
  EXPECT_EQ(daemon.wait_exit().code, 0);
}

}  // namespace
}  // namespace mp::traffic_api_e2e_test

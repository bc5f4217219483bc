/*
 * End-to-end tests that start the real daemon against a namespace test network and drive its
 * traffic HTTP API, checking that the API's effects show up in the device list, the data
 * directory's files and later starts. Each test skips without root and waits for the daemon's
 * "HTTP server listening" log line before any request. Each test polls with test::eventually,
 * because the daemon applies changes on its own cycles. Each daemon is stopped by a signal and its
 * exit code is checked. success_data and device_row reduce replies to JSON that is null on
 * failure, so an is_object assertion catches both a failed call and a device not yet listed.
 */
#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <tuple>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "support/daemon_process.hpp"
#include "support/device_list_reply.hpp"
#include "support/eventually.hpp"
#include "support/netns.hpp"
#include "support/pinned_file.hpp"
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
  // Any status but 200 yields null, so callers fail on is_object() and can print the raw body.
  if (reply.status != 200) return nullptr;
  // Parsing with exceptions disabled turns a malformed body into a discarded value instead of a
  // throw, so a bad reply fails an assertion rather than aborting the test.
  auto body = Json::parse(reply.body, nullptr, false);
  if (body.is_discarded() || body["status"] != "success") return nullptr;
  return body["data"];
}

// Callers treat a result that is not an object as the device not being in the list yet.
Json device_row(std::uint16_t port, const std::string& mac) {
  return test::device_row_of(test::device_list_rows(port), mac);
}

// The requests (method, path, body) that give the device a binding, a whitelist entry, a quota
// and a scheduled rule: one line in each file a removal rewrites.
std::vector<std::tuple<std::string, std::string, std::string>> every_setting_of(
    const std::string& mac) {
  // Each body is accepted with status 200 in the removal tests; this schedule's time_slot uses the
  // positional array form [start, end, days], unlike the object form the first test posts.
  return {
      {"POST", "/api/traffic/bindings", fmt::format(R"({{"mac":"{}","hostname":"lab"}})", mac)},
      {"POST", "/api/traffic/rate_limit/whitelist", fmt::format(R"({{"mac":"{}"}})", mac)},
      {"POST", "/api/traffic/quotas",
       fmt::format(R"({{"mac":"{}","hourly_bytes":1,"daily_bytes":2,"weekly_bytes":3,)"
                   R"("monthly_bytes":4,"total_bytes":5}})",
                   mac)},
      {"POST", "/api/traffic/limits/schedule",
       fmt::format(R"({{"mac":"{}","time_slot":["01:00","02:00",[1]],)"
                   R"("wan_rx_rate_limit":1,"wan_tx_rate_limit":2}})",
                   mac)},
  };
}

// The files those settings live in, and the lists that show them.
constexpr const char* kSettingFiles[] = {"hostname_bindings.txt", "rate_limit_policy.txt",
                                         "rate_limits_schedule.txt", "traffic_quotas.json"};
// The order differs from kSettingFiles; both arrays are only scanned for the MAC's absence, so the
// order does not matter.
constexpr const char* kSettingLists[] = {"/api/traffic/bindings",
                                         "/api/traffic/rate_limit/whitelist",
                                         "/api/traffic/limits/schedule", "/api/traffic/quotas"};

// The flow runs from no limit in force, through a whole-day rule applied by the cycle and written
// to rate_limits_schedule.txt, to the rule deleted by its id, after which the limits return to
// zero.
TEST(TrafficApiEndToEnd, AScheduledLimitSetOverHttpReachesTheDeviceListUntilDeleted) {
  MP_SKIP_UNLESS_ROOT("needs root for namespaces and eBPF");
  auto net = test::TestNetwork::create();
  ASSERT_TRUE(net.has_value()) << net.error().message();
  ASSERT_TRUE(net->ping_until_answered().has_value());
  auto started =
      DaemonProcess::start(DaemonLaunch{{"--iface", net->host_if(), "--enable-traffic"}, true, {}});
  ASSERT_TRUE(started.has_value()) << started.error().message();
  auto& daemon = **started;
  // The port is only known once the daemon logs it, so no request can be made before this line.
  ASSERT_TRUE(daemon.wait_for_line("HTTP server listening on 127.0.0.1:")) << daemon.stderr_text();
  const std::string mac = format_mac(net->ns_mac());
  Json row;
  // The lambda stores the last row it saw, so the assertions below report the final poll after a
  // timeout.
  test::eventually(
      [&] {
        row = device_row(daemon.port(), mac);
        return row.is_object();
      },
      std::chrono::seconds(60));
  ASSERT_TRUE(row.is_object()) << daemon.stderr_text();
  // Zero is what the device list shows with no scheduled rule in force, the same state the
  // deletion below must return to.
  EXPECT_EQ(row["w_rx_l"], 0u);

  // Every day, the whole day: in force whenever the cycle looks.
  const auto created =
      test::http_call(daemon.port(), "POST", "/api/traffic/limits/schedule",
                      fmt::format(R"({{"mac":"{}","time_slot":{{"start":"00:00","end":"23:59",)"
                                  R"("days":[1,2,3,4,5,6,7]}},"wan_rx_rate_limit":125000,)"
                                  R"("wan_tx_rate_limit":64000}})",
                                  mac));
  // The creation reply's data must be an object; its "id" string is the only handle the DELETE
  // below accepts.
  const auto id = success_data(created);
  ASSERT_TRUE(id.is_object()) << created.body;
  test::eventually(
      [&] {
        row = device_row(daemon.port(), mac);
        // Both directions must match at once; a partial update keeps the poll going.
        return row.is_object() && row["w_rx_l"] == 125000u && row["w_tx_l"] == 64000u;
      },
      std::chrono::seconds(30));
  EXPECT_EQ(row["w_rx_l"], 125000u) << daemon.stderr_text();
  EXPECT_EQ(row["w_tx_l"], 64000u);
  // The rule must also reach the data directory, not only memory.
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
  // The reply states a retention of 600 seconds.
  EXPECT_EQ(metrics["retention_seconds"], 600u);
  const auto ranking = success_data(
      test::http_call(daemon.port(), "GET", "/api/traffic/usage/ranking?network_type=all"));
  ASSERT_TRUE(ranking.is_object());
  // The device that just pinged must be counted, so the ranking has at least one entry.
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

  // An orderly stop is expected to exit with code 0.
  daemon.send_signal(SIGINT);
  EXPECT_EQ(daemon.wait_exit().code, 0);
}

// The quota is written by one daemon and must be listed by a second daemon started on the same
// data directory.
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
  // A fixed MAC that is not the namespace device: the quota is accepted and listed without the
  // device being seen.
  const std::string set =
      R"({"mac":"02:aa:00:00:00:01","minute_bytes":0,"hourly_bytes":1000,"daily_bytes":0,)"
      R"("weekly_bytes":0,"monthly_bytes":0,"total_bytes":5000})";
  {
    // The scope destroys the first process object before the second launch.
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
    // Exactly one quota is expected, so a duplicate written on save would fail here.
    ASSERT_EQ(listed["quotas"].size(), 1u);
    EXPECT_EQ(listed["quotas"][0]["mac"], "02:aa:00:00:00:01");
    daemon.send_signal(SIGINT);
    EXPECT_EQ(daemon.wait_exit().code, 0);
  }
  // Same TempDir, new port: anything listed now came from the files.
  auto started = launch();
  ASSERT_TRUE(started.has_value()) << started.error().message();
  auto& daemon = **started;
  ASSERT_TRUE(daemon.wait_for_line("HTTP server listening on 127.0.0.1:")) << daemon.stderr_text();
  const auto listed = success_data(test::http_call(port, "GET", "/api/traffic/quotas"));
  ASSERT_TRUE(listed.is_object()) << daemon.stderr_text();
  ASSERT_EQ(listed["quotas"].size(), 1u);
  EXPECT_EQ(listed["quotas"][0]["mac"], "02:aa:00:00:00:01");
  EXPECT_EQ(listed["quotas"][0]["hourly_bytes"], 1000u);
  // Both configured limits are checked, not only the MAC.
  EXPECT_EQ(listed["quotas"][0]["total_bytes"], 5000u);
  daemon.send_signal(SIGINT);
  EXPECT_EQ(daemon.wait_exit().code, 0);
}

// Gives the device every kind of setting, deletes it through /api/traffic/devices, then checks
// that each list is empty and the whitelist file is rewritten.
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
  // SCOPED_TRACE names the endpoint in any failure inside the loop.
  for (const auto& [method, path, body] : every_setting_of(mac)) {
    SCOPED_TRACE(path);
    EXPECT_EQ(test::http_call(port, method, path, body).status, 200);
  }
  // The binding's hostname appearing in the device list shows the settings took effect before the
  // removal.
  EXPECT_EQ(device_row(port, mac)["host"], "lab");

  const auto removed = test::http_call(port, "DELETE", "/api/traffic/devices", mac_body);
  EXPECT_EQ(removed.status, 200) << removed.body;
  // The log line confirms the daemon processed the deletion before the lists are read.
  EXPECT_TRUE(daemon.wait_for_line("Device deleted: " + mac));
  EXPECT_EQ(success_data(test::http_call(port, "GET", "/api/traffic/bindings"))["bindings"],
            Json::array());
  EXPECT_EQ(success_data(test::http_call(port, "GET", "/api/traffic/quotas"))["quotas"],
            Json::array());
  EXPECT_EQ(success_data(test::http_call(port, "GET", "/api/traffic/limits/schedule"))["limits"],
            Json::array());
  EXPECT_EQ(success_data(test::http_call(port, "GET", "/api/traffic/rate_limit/whitelist"))["macs"],
            Json::array());
  // The whole file is compared, so any leftover whitelist line fails the test.
  EXPECT_EQ(test::read_file(daemon.data_dir() / "rate_limit_policy.txt"), "false\n0 0\n\n");

  daemon.send_signal(SIGINT);
  EXPECT_EQ(daemon.wait_exit().code, 0);
}

// A removal's 200 says that no file it writes holds the device any more. A first removal whose
// write of one file failed has already taken the device out of memory there, so the repeat
// must write that file all the same: else the file keeps the device, and a restart, after a stop
// or a kill -9 right after the 200, brings it back.
TEST(TrafficApiEndToEnd, ARemovalRepeatedAfterAFailedWriteLeavesNothingForARestart) {
  // Runs each of the four failing files against each of the two ends, eight cases in all, each on
  // its own data directory and port.
  MP_SKIP_UNLESS_ROOT("needs root for namespaces, eBPF and bind mounts");
  auto net = test::TestNetwork::create();
  ASSERT_TRUE(net.has_value()) << net.error().message();
  const std::string mac = format_mac(net->ns_mac());
  const auto mac_body = fmt::format(R"({{"mac":"{}"}})", mac);
  struct Step {
    const char* name;
    const char* file;  // the one whose replacement fails
  };
  // One entry per file in kSettingFiles; only the named file's replacement is made to fail.
  const Step steps[] = {
      {"the binding's write fails", "hostname_bindings.txt"},
      {"the whitelist's write fails", "rate_limit_policy.txt"},
      {"the scheduled rules' write fails", "rate_limits_schedule.txt"},
      {"the quotas' write fails", "traffic_quotas.json"},
  };
  struct End {
    const char* name;
    int signal;
    int code;
  };
  // For the kill, wait_exit's code is expected to equal the signal number; for SIGINT it is the
  // exit status 0.
  const End ends[] = {{"an orderly stop", SIGINT, 0}, {"a kill -9", SIGKILL, SIGKILL}};
  for (const auto& step : steps) {
    for (const auto& end : ends) {
      SCOPED_TRACE(fmt::format("{}, then {}", step.name, end.name));
      // A fresh data directory per case keeps one case's files from reaching the next.
      test::TempDir data;
      std::uint16_t port = 0;
      const auto launch = [&] {
        port = test::free_loopback_port();
        // No periodic quota save within the test: what the quota file holds is the removal's.
        return DaemonProcess::start(DaemonLaunch{
            {"--iface", net->host_if(), "--enable-traffic", "--traffic-flush-interval", "86400",
             "--data-dir", data.path().string(), "--port", std::to_string(port)},
            false,
            {}});
      };
      // The device as the neighbour table shows it, with no reply on the wire to wait for.
      ASSERT_TRUE(test::run_checked({"ip", "neigh", "replace", net->ns_ip(), "lladdr", mac, "nud",
                                     "reachable", "dev", net->host_if()}));
      {
        auto started = launch();
        ASSERT_TRUE(started.has_value()) << started.error().message();
        auto& daemon = **started;
        ASSERT_TRUE(daemon.wait_for_line("HTTP server listening on 127.0.0.1:"))
            << daemon.stderr_text();
        test::eventually([&] { return device_row(port, mac).is_object(); },
                         std::chrono::seconds(60));
        ASSERT_TRUE(device_row(port, mac).is_object()) << daemon.stderr_text();
        for (const auto& [method, path, body] : every_setting_of(mac)) {
          ASSERT_EQ(test::http_call(port, method, path, body).status, 200) << path;
        }
        const auto file = data.path() / step.file;
        // Precondition: the file whose write will fail must hold the device, or the case tests
        // nothing.
        ASSERT_NE(test::read_file(file).find(mac), std::string::npos);

        // While pinned, the file cannot be replaced, so the first removal must answer 500.
        auto pinned = test::PinnedFile::pin(file);
        ASSERT_TRUE(pinned.has_value()) << pinned.error().message();
        EXPECT_EQ(test::http_call(port, "DELETE", "/api/traffic/devices", mac_body).status, 500);
        // Unpinning before the repeat lets that file's write succeed this time.
        pinned->unpin();
        const auto repeated = test::http_call(port, "DELETE", "/api/traffic/devices", mac_body);
        EXPECT_EQ(repeated.status, 200) << repeated.body;
        // After the repeat's 200, no setting file may still mention the device, before any stop.
        for (const auto* name : kSettingFiles) {
          EXPECT_EQ(test::read_file(data.path() / name).find(mac), std::string::npos) << name;
        }
        daemon.send_signal(end.signal);
        EXPECT_EQ(daemon.wait_exit().code, end.code);
      }
      // The restart reads only the files, so the lists show whatever the removal left on disk.
      auto started = launch();
      ASSERT_TRUE(started.has_value()) << started.error().message();
      auto& daemon = **started;
      ASSERT_TRUE(daemon.wait_for_line("HTTP server listening on 127.0.0.1:"))
          << daemon.stderr_text();
      for (const auto* list : kSettingLists) {
        const auto listed = test::http_call(port, "GET", list);
        EXPECT_EQ(listed.status, 200) << list;
        // The whole body is searched as text, so the MAC found anywhere in the reply fails.
        EXPECT_EQ(listed.body.find(mac), std::string::npos) << list << ": " << listed.body;
      }
      daemon.send_signal(SIGINT);
      EXPECT_EQ(daemon.wait_exit().code, 0);
    }
  }
}

}  // namespace
}  // namespace mp::traffic_api_e2e_test

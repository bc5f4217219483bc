#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "support/daemon_process.hpp"
#include "support/echo_requests.hpp"
#include "support/eventually.hpp"
#include "support/http_listener.hpp"
#include "support/netns.hpp"
#include "support/one_clock_hour.hpp"
#include "support/quiet_network.hpp"
#include "support/stored_hour.hpp"
#include "support/temp_dir.hpp"
#include "utils/mac.hpp"

namespace mp {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

constexpr int kPayload = 200;

const std::vector<std::string> kDeviceKeys = {"mac",
                                              "ip",
                                              "hostname",
                                              "total_rx_bytes",
                                              "total_tx_bytes",
                                              "total_rx_rate",
                                              "total_tx_rate",
                                              "lan_rx_bytes",
                                              "lan_tx_bytes",
                                              "lan_rx_rate",
                                              "lan_tx_rate",
                                              "wan_rx_bytes",
                                              "wan_tx_bytes",
                                              "wan_rx_rate",
                                              "wan_tx_rate",
                                              "last_online_ts"};

// The daemon on the test network's host side with storage and the export to `listener`.
std::unique_ptr<test::DaemonProcess> start(const test::TestNetwork& net, const fs::path& data,
                                           const test::HttpListener& listener) {
  auto daemon = test::DaemonProcess::start(test::DaemonLaunch{
      {"--iface", net.host_if(), "--enable-traffic", "--traffic-enable-storage",
       "--traffic-export-url", listener.url("/devices"), "--data-dir", data.string(), "--port",
       std::to_string(test::free_loopback_port()), "--log-level", "debug"},
      false,
      {}});
  if (!daemon) {
    ADD_FAILURE() << daemon.error().message();
    return nullptr;
  }
  return std::move(*daemon);
}

// The namespace device's row in an export body, checking the body's exact form on the way.
std::optional<Json> device_row(const std::string& body, const std::string& mac) {
  const Json parsed = Json::parse(body);
  EXPECT_EQ(parsed.dump(), body) << "compact, keys in order";
  std::vector<std::string> top;
  for (const auto& item : parsed.items()) top.push_back(item.key());
  EXPECT_EQ(top, (std::vector<std::string>{"ts_ms", "devices"}));
  for (const Json& row : parsed.at("devices")) {
    std::vector<std::string> keys;
    for (const auto& item : row.items()) keys.push_back(item.key());
    EXPECT_EQ(keys, kDeviceKeys);
    if (row.at("mac") == mac) return row;
  }
  return std::nullopt;
}

// Waits for an export in which the device's LAN totals both reach `at_least`.
std::optional<Json> wait_for_totals(test::HttpListener& listener, const std::string& mac,
                                    std::uint64_t at_least) {
  std::optional<Json> row;
  const bool reached = test::eventually([&] {
    const auto got = listener.received();
    if (got.empty()) return false;
    row = device_row(got.back().body, mac);
    return row && row->at("lan_tx_bytes").get<std::uint64_t>() >= at_least &&
           row->at("lan_rx_bytes").get<std::uint64_t>() >= at_least;
  });
  return reached ? row : std::nullopt;
}

void stop(test::DaemonProcess& daemon) {
  daemon.send_signal(SIGINT);
  const auto exit = daemon.wait_exit();
  EXPECT_TRUE(exit.exited);
  EXPECT_EQ(exit.code, 0) << exit.stderr_text;
  EXPECT_NE(exit.stderr_text.find("[DEBUG marrowtide_pellmoray::monitor::traffic] Flushing all "
                                  "dirty rings before shutdown..."),
            std::string::npos)
      << exit.stderr_text;
}

// The namespace device pings the host side: both are inside the interface's subnet, so the
// requests are LAN bytes sent by the device and the replies LAN bytes it received, each of
// the IPv4 length; the host side answers every request that reaches it, so both count the
// requests that arrived, whether or not a reply got back. The totals are exported once a second,
// kept across a restart with storage, and the stop writes the quota state.
TEST(TrafficModule, CountsRealTrafficExportsItAndKeepsItAcrossARestart) {
  MP_SKIP_UNLESS_ROOT("needs root for namespaces and eBPF");
  ASSERT_TRUE(test::wait_for_room_in_the_hour()) << "the hour it makes must not end meanwhile";
  auto net = test::create_quiet_network();
  ASSERT_TRUE(net) << net.error().message();
  test::TempDir data;
  test::HttpListener listener(200);
  const std::string mac = format_mac(net->ns_mac());

  auto first = start(*net, data.path(), listener);
  ASSERT_TRUE(first);
  ASSERT_FALSE(listener.wait_for(1, 30s).empty()) << first->stderr_text();

  // One answered ping makes the device known; its bytes are counted in the cycle that learns it.
  auto pings = test::EchoRequests::open(*net, kPayload);
  ASSERT_TRUE(pings) << pings.error().message();
  const auto answered = pings->until_answered();
  ASSERT_TRUE(answered) << answered.error().message();
  const auto learnt = wait_for_totals(listener, mac, pings->arrived_bytes());
  ASSERT_TRUE(learnt) << first->stderr_text();
  EXPECT_EQ(learnt->at("lan_tx_bytes").get<std::uint64_t>(), pings->arrived_bytes());
  EXPECT_EQ(learnt->at("lan_rx_bytes").get<std::uint64_t>(), pings->arrived_bytes());
  EXPECT_EQ(learnt->at("ip").get<std::string>(), net->ns_ip());

  const auto sent = pings->send(10);
  ASSERT_TRUE(sent) << sent.error().message();
  const std::uint64_t all = pings->arrived_bytes();
  const auto counted = wait_for_totals(listener, mac, all);
  ASSERT_TRUE(counted) << first->stderr_text();
  EXPECT_EQ(counted->at("lan_tx_bytes").get<std::uint64_t>(), all);
  EXPECT_EQ(counted->at("lan_rx_bytes").get<std::uint64_t>(), all);
  EXPECT_EQ(counted->at("total_tx_bytes"), counted->at("lan_tx_bytes"));
  EXPECT_EQ(counted->at("wan_rx_bytes").get<std::uint64_t>(), 0u);

  stop(*first);
  EXPECT_TRUE(fs::exists(data.path() / "traffic_quotas.json"));
  // The hour holds every byte of the totals, the ping of the cycle that learnt the device too.
  const auto hour = test::stored_hour(data.path(), net->ns_mac());
  ASSERT_TRUE(hour) << "no accumulator for " << mac;
  const std::uint64_t hour_tx = hour->lan_tx;
  const std::uint64_t hour_rx = hour->lan_rx;
  EXPECT_EQ(hour_tx, all);
  EXPECT_EQ(hour_rx, all);

  // Restarted on the same data directory, the device's totals go on from the history.
  test::HttpListener second_listener(200);
  auto second = start(*net, data.path(), second_listener);
  ASSERT_TRUE(second);
  const auto restored = wait_for_totals(second_listener, mac, hour_tx);
  ASSERT_TRUE(restored) << second->stderr_text();
  EXPECT_EQ(restored->at("lan_tx_bytes").get<std::uint64_t>(), hour_tx);
  EXPECT_EQ(restored->at("lan_rx_bytes").get<std::uint64_t>(), hour_rx);
  EXPECT_TRUE(second->wait_for_line("accumulator(s) from previous session"));
  stop(*second);
}

}  // namespace
}  // namespace mp

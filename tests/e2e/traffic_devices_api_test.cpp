/*
 * End-to-end test that starts the daemon against a namespace test network, sends echo requests
 * from the device, and polls the device list until the device's counters cover those bytes. It
 * then checks the row's address, the split of totals into LAN and WAN, and the exact field order.
 * Two time-windowed queries follow: one around now and one long past, which must still list the
 * device with zero bytes.
 */
#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "support/daemon_process.hpp"
#include "support/device_list_reply.hpp"
#include "support/echo_requests.hpp"
#include "support/eventually.hpp"
#include "support/netns.hpp"
#include "utils/mac.hpp"

namespace mp {
namespace {

using test::DaemonLaunch;
using test::DaemonProcess;
using Json = nlohmann::ordered_json;

using test::device_list_rows;
using test::device_row_of;

// Milliseconds since the epoch by the wall clock, the unit of the start_ms and end_ms query
// parameters.
std::uint64_t now_ms() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());
}

TEST(TrafficDevicesApi, NamespaceDeviceAppearsWithItsAddressesAndCounters) {
  MP_SKIP_UNLESS_ROOT("needs root for namespaces and eBPF");
  auto net = test::TestNetwork::create();
  ASSERT_TRUE(net.has_value()) << net.error().message();
  // The host learns the device's neighbour entry now, so the daemon finds it at start-up.
  ASSERT_TRUE(net->ping_until_answered().has_value());
  auto started =
      DaemonProcess::start(DaemonLaunch{{"--iface", net->host_if(), "--enable-traffic"}, true, {}});
  ASSERT_TRUE(started.has_value()) << started.error().message();
  auto& daemon = **started;
  ASSERT_TRUE(daemon.wait_for_line("HTTP server listening on 127.0.0.1:")) << daemon.stderr_text();

  // Ten echo requests of 1000 bytes of payload: 1028 bytes of IPv4 each way for each one that
  // reaches the host side.
  auto pings = test::EchoRequests::open(*net, 1000);
  ASSERT_TRUE(pings.has_value()) << pings.error().message();
  const auto sent = pings->send(10);
  ASSERT_TRUE(sent.has_value()) << sent.error().message();
  // arrived_bytes counts only the requests that reached the host side, so it is a lower bound for
  // both directions.
  const std::uint64_t ping_bytes = pings->arrived_bytes();
  const std::string mac = format_mac(net->ns_mac());
  Json row;
  // The device task and the traffic cycle pick the device up within their periods.
  test::eventually(
      [&] {
        row = device_row_of(device_list_rows(daemon.port()), mac);
        // Totals may exceed the ping bytes because of other traffic, so the poll waits for at
        // least that much, not an exact value.
        return row.is_object() && row["t_rx_b"].get<std::uint64_t>() >= ping_bytes &&
               row["t_tx_b"].get<std::uint64_t>() >= ping_bytes;
      },
      std::chrono::seconds(60));
  ASSERT_TRUE(row.is_object()) << daemon.stderr_text();
  EXPECT_EQ(row["ip4"], net->ns_ip());
  EXPECT_GE(row["t_rx_b"].get<std::uint64_t>(), ping_bytes);
  EXPECT_GE(row["t_tx_b"].get<std::uint64_t>(), ping_bytes);
  // Each total must be exactly the sum of its LAN and WAN parts.
  EXPECT_EQ(row["t_rx_b"], row["l_rx_b"].get<std::uint64_t>() + row["w_rx_b"].get<std::uint64_t>());
  EXPECT_EQ(row["t_tx_b"], row["l_tx_b"].get<std::uint64_t>() + row["w_tx_b"].get<std::uint64_t>());
  std::vector<std::string> keys;
  for (const auto& [key, value] : row.items()) keys.push_back(key);
  // ordered_json keeps the reply's key order, so this comparison checks the field order as well as
  // the set of fields.
  EXPECT_EQ(keys,
            (std::vector<std::string>{"ip4",    "ip6",    "mac",    "host",   "conn",   "uplink",
                                      "w_ch",   "t_rx_b", "t_tx_b", "t_rx_r", "t_tx_r", "w_rx_l",
                                      "w_tx_l", "l_rx_b", "l_tx_b", "l_rx_r", "l_tx_r", "w_rx_b",
                                      "w_tx_b", "w_rx_r", "w_tx_r", "last"}));

  // A window around now counts the hour in progress; one long past holds nothing.
  const auto now = now_ms();
  // A two-hour window centred on now includes the hour in which the pings were counted.
  const auto recent = device_row_of(
      device_list_rows(daemon.port(),
                       fmt::format("?start_ms={}&end_ms={}", now - 3'600'000, now + 3'600'000)),
      mac);
  ASSERT_TRUE(recent.is_object());
  EXPECT_GE(recent["t_rx_b"].get<std::uint64_t>() + recent["t_tx_b"].get<std::uint64_t>(),
            ping_bytes);
  // A window of 1000 to 2000 ms after the epoch holds no traffic, yet the device is still listed
  // with its address.
  const auto past =
      device_row_of(device_list_rows(daemon.port(), "?start_ms=1000&end_ms=2000"), mac);
  ASSERT_TRUE(past.is_object());
  EXPECT_EQ(past["t_rx_b"], 0u);
  EXPECT_EQ(past["t_tx_b"], 0u);
  EXPECT_EQ(past["ip4"], net->ns_ip());

  daemon.send_signal(SIGINT);
  EXPECT_EQ(daemon.wait_exit().code, 0);
}

}  // namespace
}  // namespace mp

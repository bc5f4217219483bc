#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cctype>
#include <map>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "e2e/daemon_steps.hpp"
#include "support/daemon_process.hpp"
#include "support/eventually.hpp"
#include "support/fake_tools.hpp"
#include "support/http_listener.hpp"
#include "support/lan_bridge.hpp"
#include "support/netns.hpp"
#include "support/temp_dir.hpp"
#include "utils/child_process.hpp"
#include "utils/mac.hpp"

namespace mp {
namespace {

using namespace std::chrono_literals;
using test::kStopped;

constexpr const char* kRefreshed = "Device refresh completed: ";
// The device task's line after a cycle's online listing; the first cycle finds no news.
constexpr const char* kFirstCycleEnded = "Neighbor refresh generated 0 event(s)";

// "aa:bb:cc:dd:ee:ff" -> "AABBCCDDEEFF": the other spelling the router uses for hint keys.
std::string bare_upper_mac(const MacAddress& mac) {
  std::string text;
  for (char c : format_mac(mac)) {
    if (c != ':') text.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
  }
  return text;
}

// A router's ubus: one access point whose client is `wireless`, and host hints naming both
// devices; the second name arrives with a control character inside, as a DHCP client may send.
std::string fake_ubus(const MacAddress& wired, const MacAddress& wireless) {
  const std::string clients = R"({"clients":{")" + format_mac(wireless) + R"(":{"auth":true}}})";
  const std::string hints = R"({")" + format_mac(wired) + R"(":{"name":"printer"},")" +
                            bare_upper_mac(wireless) + R"(":{"name":"ph\u0007one"}})";
  return "#!/bin/sh\n"
         "case \"$*\" in\n"
         "  list) echo network.device; echo hostapd.wlan0 ;;\n"
         "  'call hostapd.wlan0 get_clients') printf '%s\\n' '" +
         clients +
         "' ;;\n"
         "  'call luci-rpc getHostHints') printf '%s\\n' '" +
         hints +
         "' ;;\n"
         "  *) exit 1 ;;\n"
         "esac\n";
}

std::string event_body(const std::string& received, const char* event, const std::string& mac,
                       const std::string& ip, const char* hostname, const char* type) {
  const auto ts = nlohmann::json::parse(received).value("ts_ms", std::uint64_t{0});
  return fmt::format(
      R"({{"ts_ms":{},"event":"{}","mac":"{}","ip":"{}","hostname":"{}","connection_type":"{}"}})",
      ts, event, mac, ip, hostname, type);
}

std::uint64_t ts_of(const test::ReceivedRequest& request) {
  return nlohmann::json::parse(request.body).value("ts_ms", std::uint64_t{0});
}

// The events of one cycle, keyed by MAC (their order inside a cycle is not defined).
std::map<std::string, test::ReceivedRequest> by_mac(const std::vector<test::ReceivedRequest>& all,
                                                    std::size_t first, std::size_t count) {
  std::map<std::string, test::ReceivedRequest> keyed;
  for (std::size_t i = first; i < first + count && i < all.size(); ++i) {
    keyed[nlohmann::json::parse(all[i].body).value("mac", "")] = all[i];
  }
  return keyed;
}

// Two LAN segments behind one bridge: a wired port and a port named like an access point's.
// Both devices appear (real neighbour entries), then disappear (`ip neigh del`); each change
// reaches the event endpoint as one POST. A SIGINT during the 30 s wait then stops the daemon.
TEST(DeviceEvents, DevicesBehindABridgeComeAndGo) {
  MP_SKIP_UNLESS_ROOT("needs root for namespaces and bridges");
  auto wired = test::TestNetwork::create();
  ASSERT_TRUE(wired.has_value()) << wired.error().message();
  auto wireless = test::TestNetwork::create();
  ASSERT_TRUE(wireless.has_value()) << wireless.error().message();

  auto lan =
      test::LanBridge::create(fmt::format("mpbr{}", ::getpid()),
                              {{&*wired, ""}, {&*wireless, fmt::format("mpwlan{}", ::getpid())}});
  ASSERT_TRUE(lan.has_value()) << lan.error().message();
  const std::string& bridge = lan->name();
  const auto prefix = fmt::format("/{}", test::TestNetwork::kPrefixLen);

  test::TempDir tools;
  test::write_tool(tools.path(), "ubus", fake_ubus(wired->ns_mac(), wireless->ns_mac()));
  test::PathPrefix path(tools.path());
  test::HttpListener listener(204);
  const auto event_url = listener.url("/hook?token=s3cret");

  auto started = test::DaemonProcess::start(test::DaemonLaunch{
      {"--iface", bridge, "--enable-connection", "--log-level", "debug",
       "--traffic-additional-subnets", wireless->host_ip() + prefix, "--traffic-event-url",
       "  " + event_url + " ",
       // Without the traffic module the flush never runs, whatever these say.
       "--traffic-neighbor-flush-enable", "--traffic-neighbor-flush-interval", "1"},
      true,
      {}});
  ASSERT_TRUE(started.has_value()) << started.error().message();
  auto& daemon = **started;

  // The start-up load and the first cycle, which only records who is online. The devices must
  // appear only once that cycle has ended: its device refresh is logged before it lists who is
  // online, and a device already there at that listing is no news.
  ASSERT_TRUE(daemon.wait_for_line("Traffic event notifier enabled: " + listener.url("/hook?***") +
                                   " (interval 30s)"))
      << daemon.stderr_text();
  ASSERT_TRUE(daemon.wait_for_line(kFirstCycleEnded)) << daemon.stderr_text();
  ASSERT_GE(daemon.count_lines(kRefreshed), 2u) << daemon.stderr_text();
  EXPECT_TRUE(listener.received().empty());

  ASSERT_TRUE(wired->ping_until_answered()) << "no path through the bridge";
  ASSERT_TRUE(wireless->ping_until_answered()) << "no path through the bridge";
  auto requests = listener.wait_for(2, 45s);
  ASSERT_EQ(requests.size(), 2u) << daemon.stderr_text();
  for (const auto& request : requests) {
    EXPECT_EQ(request.request_line, "POST /hook?token=s3cret HTTP/1.1");
    EXPECT_EQ(request.header("Content-Type"), "application/json");
  }
  const auto wired_mac = format_mac(wired->ns_mac());
  const auto wireless_mac = format_mac(wireless->ns_mac());
  auto online = by_mac(requests, 0, 2);
  ASSERT_TRUE(online.contains(wired_mac) && online.contains(wireless_mac));
  EXPECT_EQ(online[wired_mac].body, event_body(online[wired_mac].body, "online", wired_mac,
                                               wired->ns_ip(), "printer", "wired"));
  EXPECT_EQ(online[wireless_mac].body, event_body(online[wireless_mac].body, "online", wireless_mac,
                                                  wireless->ns_ip(), "phone", "wifi"));
  EXPECT_EQ(ts_of(online[wired_mac]), ts_of(online[wireless_mac]));  // one cycle, one time

  ASSERT_TRUE(test::run_checked({"ip", "neigh", "del", wired->ns_ip(), "dev", bridge}));
  ASSERT_TRUE(test::run_checked({"ip", "neigh", "del", wireless->ns_ip(), "dev", bridge}));
  requests = listener.wait_for(4, 45s);
  ASSERT_EQ(requests.size(), 4u) << daemon.stderr_text();
  auto offline = by_mac(requests, 2, 2);
  ASSERT_TRUE(offline.contains(wired_mac) && offline.contains(wireless_mac));
  EXPECT_EQ(offline[wired_mac].body, event_body(offline[wired_mac].body, "offline", wired_mac,
                                                wired->ns_ip(), "printer", "wired"));
  EXPECT_EQ(offline[wireless_mac].body,
            event_body(offline[wireless_mac].body, "offline", wireless_mac, wireless->ns_ip(),
                       "phone", "wifi"));
  EXPECT_GT(ts_of(offline[wired_mac]), ts_of(online[wired_mac]));

  // Now the device task waits out its 30 s; the signal must not.
  daemon.send_signal(SIGINT);
  const auto exit = daemon.wait_exit(15s);
  ASSERT_TRUE(exit.exited) << exit.stderr_text;
  EXPECT_EQ(exit.code, 0) << exit.stderr_text;
  const auto& log = exit.stderr_text;
  const auto stopping = log.find("Stopping all modules...");
  for (const char* line :
       {"[INFO  marrowtide_pellmoray::device] Device manager background task received shutdown "
        "signal, stopping...",
        "[INFO  marrowtide_pellmoray::command] Hostname refresh task received shutdown signal, "
        "stopping..."}) {
    SCOPED_TRACE(line);
    EXPECT_NE(log.find(line), std::string::npos) << log;
  }
  EXPECT_NE(stopping, std::string::npos);
  EXPECT_GT(log.rfind(kStopped), stopping);
  EXPECT_EQ(log.find("Neighbor table flushed"), std::string::npos);
  EXPECT_EQ(log.find("s3cret"), std::string::npos) << "the event URL's query leaked into the log";
  EXPECT_EQ(listener.received().size(), 4u);
}

// With the traffic module, the flush empties the interface's neighbour table every period.
TEST(NeighborFlush, EmptiesTheTableEveryPeriodAndStopsOnSignal) {
  MP_SKIP_UNLESS_ROOT("needs root for namespaces and bridges");
  auto net = test::TestNetwork::create();
  ASSERT_TRUE(net.has_value()) << net.error().message();
  auto started = test::DaemonProcess::start(test::DaemonLaunch{
      {"--iface", net->host_if(), "--enable-traffic", "--log-level", "debug",
       "--traffic-neighbor-flush-enable", "--traffic-neighbor-flush-interval", "1"},
      true,
      {}});
  ASSERT_TRUE(started.has_value()) << started.error().message();
  auto& daemon = **started;
  const std::string flushed = "Neighbor table flushed for " + net->host_if();
  ASSERT_TRUE(daemon.wait_for_line(flushed)) << daemon.stderr_text();

  ASSERT_TRUE(net->ping_until_answered());
  auto listed = [&] {
    auto shown = run_command({"ip", "-4", "neigh", "show", "dev", net->host_if()});
    return shown.stdout_text.find(net->ns_ip() + " ") != std::string::npos;
  };
  ASSERT_TRUE(listed()) << "the ping left no neighbour entry";
  // Two more flushes: at least one of them began after the ping.
  const auto seen = daemon.count_lines(flushed);
  test::eventually([&] { return daemon.count_lines(flushed) >= seen + 2; });
  ASSERT_GE(daemon.count_lines(flushed), seen + 2) << daemon.stderr_text();
  EXPECT_FALSE(listed());

  daemon.send_signal(SIGINT);
  const auto exit = daemon.wait_exit(15s);
  ASSERT_TRUE(exit.exited) << exit.stderr_text;
  EXPECT_EQ(exit.code, 0) << exit.stderr_text;
  EXPECT_NE(exit.stderr_text.find("[INFO  marrowtide_pellmoray::command] Neighbor flush task "
                                  "received shutdown signal, stopping..."),
            std::string::npos)
      << exit.stderr_text;
  EXPECT_EQ(exit.stderr_text.find("neigh flush dev"), std::string::npos) << "a flush failed";
}

}  // namespace
}  // namespace mp

/*
 * Drives device_manager_task directly against a real network namespace, with an HTTP listener as
 * the event endpoint. Neighbour entries come from ping and ip neigh. Each task test builds a
 * DeviceManager for the host side and spawns the task on a strand of a two-thread pool. It waits
 * for baseline_taken before changing any neighbour, then ends by notifying the ShutdownNotifier
 * and awaiting the task's future. The last test runs discover_topology on a real bridge instead.
 */
#include "device/device_task.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <future>

#include <fmt/format.h>
#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "device/device_manager.hpp"
#include "device/topology.hpp"
#include "support/eventually.hpp"
#include "support/fake_tools.hpp"
#include "support/http_listener.hpp"
#include "support/lan_bridge.hpp"
#include "support/log_capture.hpp"
#include "support/netns.hpp"
#include "support/temp_dir.hpp"

namespace mp {
namespace {

using namespace std::chrono_literals;

// An access-point listing that reports `client` as the one wireless client of hostapd.wlan0.
void write_fake_ubus(const std::filesystem::path& dir, const MacAddress& client) {
  // The script answers only `list` and the get_clients call, and exits 1 for anything else. The
  // doubled braces are fmt escapes, so the MAC becomes the single key of the clients object.
  test::write_tool(dir, "ubus",
                   fmt::format(R"(#!/bin/sh
if [ "$1" = list ]; then echo network.interface; echo hostapd.wlan0; exit 0; fi
if [ "$1 $2 $3" = "call hostapd.wlan0 get_clients" ]; then
  printf '{{"freq":2437,"clients":{{"{}":{{"auth":true}}}}}}\n'; exit 0
fi
exit 1
)",
                               format_mac(client)));
}

std::shared_ptr<DeviceManager> manager_for(const test::TestNetwork& net) {
  InterfaceInfo info;
  info.ipv4 = *parse_dotted_ipv4(net.host_ip());
  info.netmask = ipv4_netmask(test::TestNetwork::kPrefixLen);
  info.mac = net.host_mac();
  return new_device_manager(net.host_if(), info,
                            {{ipv4_and(info.ipv4, info.netmask), info.netmask}},
                            std::make_shared<HostnameBindings>(), true);
}

// The timestamp is copied from the received body because it cannot be known in advance; every
// other field and the key order must match exactly. A body lacking ts_ms yields "ts_ms":0 here, so
// it never compares equal.
std::string expected_body(const nlohmann::json& received, const char* event, const std::string& mac,
                          const std::string& ip, const char* connection_type) {
  return fmt::format(
      R"({{"ts_ms":{},"event":"{}","mac":"{}","ip":"{}","hostname":"laptop","connection_type":"{}"}})",
      received.value("ts_ms", std::uint64_t{0}), event, mac, ip, connection_type);
}

TEST(DeviceTask, PostsOnlineAndOfflineForARealNeighbour) {
  MP_SKIP_UNLESS_ROOT("needs root to create a network namespace");
  auto net = test::TestNetwork::create();
  ASSERT_TRUE(net.has_value()) << net.error().message();
  test::TempDir tools;
  write_fake_ubus(tools.path(), net->ns_mac());
  test::PathPrefix path(tools.path());
  test::HttpListener listener(204);

  auto manager = manager_for(*net);
  // Bound before the task starts, so every event carries this name.
  manager->hostname_bindings->names[net->ns_mac()] = "laptop";
  asio::thread_pool runtime(2);
  auto pool = std::make_shared<BlockingPool>(2);
  auto notifier = std::make_shared<ShutdownNotifier>(runtime.get_executor());
  // use_future turns the coroutine's end into a future; an exception escaping the task is rethrown
  // by task.get() below.
  auto task = asio::co_spawn(
      asio::make_strand(runtime),
      device_manager_task(listener.url("/events?key=secret"), 1s, manager, notifier, pool,
                          std::make_shared<BlockingPool>(1), real_system_access(pool->commands()),
                          std::make_shared<SystemClock>()),
      asio::use_future);
  // A neighbour already present at the baseline produces no event. If the ping came first, no
  // online POST would ever arrive.
  ASSERT_TRUE(test::eventually([&] { return manager->baseline_taken.load(); }));

  ASSERT_TRUE(net->ping_until_answered());
  auto requests = listener.wait_for(1, 20s);
  ASSERT_EQ(requests.size(), 1u);
  const std::string mac = format_mac(net->ns_mac());
  auto online = nlohmann::json::parse(requests[0].body);
  EXPECT_EQ(requests[0].request_line, "POST /events?key=secret HTTP/1.1");
  EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
  // The type is wifi because the fake ubus lists this MAC as hostapd.wlan0's client.
  EXPECT_EQ(requests[0].body, expected_body(online, "online", mac, net->ns_ip(), "wifi"));

  ASSERT_TRUE(test::run_checked({"ip", "neigh", "del", net->ns_ip(), "dev", net->host_if()}));
  requests = listener.wait_for(2, 20s);
  ASSERT_EQ(requests.size(), 2u);
  auto offline = nlohmann::json::parse(requests[1].body);
  EXPECT_EQ(requests[1].body, expected_body(offline, "offline", mac, net->ns_ip(), "wifi"));
  // Equal timestamps are accepted; only a timestamp going backwards fails.
  EXPECT_GE(offline["ts_ms"].get<std::uint64_t>(), online["ts_ms"].get<std::uint64_t>());

  notifier->notify();
  // The task must end within 10 s of the notify; get() then surfaces any error it ended with.
  ASSERT_EQ(task.wait_for(10s), std::future_status::ready);
  task.get();
  EXPECT_EQ(listener.received().size(), 2u);
}

// Every POST is answered 503. The task must log the failure, keep running, and still stop during
// the wait that follows.
TEST(DeviceTask, StopsDuringTheWaitAndAfterAFailedPost) {
  MP_SKIP_UNLESS_ROOT("needs root to create a network namespace");
  auto net = test::TestNetwork::create();
  ASSERT_TRUE(net.has_value()) << net.error().message();
  test::HttpListener listener(503);
  auto manager = manager_for(*net);
  asio::thread_pool runtime(2);
  auto pool = std::make_shared<BlockingPool>(2);
  auto notifier = std::make_shared<ShutdownNotifier>(runtime.get_executor());
  test::LogCapture capture(spdlog::level::debug);
  // The stop must land in the wait between two cycles, not in a cycle's commands (a stop there
  // ends the task as a cancelled refresh): the wait is long against a cycle, even a cycle slowed
  // down by a loaded machine, and the stop comes right after a cycle's event.
  constexpr auto kPeriod = 5s;
  auto task = asio::co_spawn(
      asio::make_strand(runtime),
      device_manager_task(listener.url("/"), kPeriod, manager, notifier, pool,
                          std::make_shared<BlockingPool>(1), real_system_access(pool->commands()),
                          std::make_shared<SystemClock>()),
      asio::use_future);
  ASSERT_TRUE(test::eventually([&] { return manager->baseline_taken.load(); }));
  ASSERT_TRUE(net->ping_until_answered());
  ASSERT_EQ(listener.wait_for(1, 20s).size(), 1u);
  const std::string warning = fmt::format(
      "[WARN  marrowtide_pellmoray::device] Traffic event export got HTTP 503 Service "
      "Unavailable from {}",
      listener.url("/"));
  // The notify waits for this warning, so it lands after the failed POST has been handled, between
  // cycles.
  ASSERT_TRUE(test::eventually([&] {
    auto lines = capture.lines();
    return std::find(lines.begin(), lines.end(), warning) != lines.end();
  }));

  notifier->notify();
  ASSERT_EQ(task.wait_for(10s), std::future_status::ready);
  auto lines = capture.lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "[INFO  marrowtide_pellmoray::device] Device manager background task "
                      "received shutdown signal, stopping..."),
            lines.end());
}

// The event POSTs have a lane of their own: while it is stuck (an endpoint that never lets go),
// the device task still sees every change cycle after cycle, and it stops at once; the events
// still waiting are dropped, never sent after the stop.
TEST(DeviceTask, StuckEventLaneHoldsNeitherTheCyclesNorTheStop) {
  MP_SKIP_UNLESS_ROOT("needs root to create a network namespace");
  auto net = test::TestNetwork::create();
  ASSERT_TRUE(net.has_value()) << net.error().message();
  test::HttpListener listener(204);
  auto manager = manager_for(*net);
  asio::thread_pool runtime(2);
  auto pool = std::make_shared<BlockingPool>(1);
  auto event_lane = std::make_shared<BlockingPool>(1);
  std::promise<void> release_lane;
  // The lane has one thread, and this job holds it until release_lane is set, so every POST the
  // task queues sits behind it. The shared_future lets the copied lambda wait.
  asio::post(event_lane->executor(),
             [released = release_lane.get_future().share()] { released.wait(); });
  auto notifier = std::make_shared<ShutdownNotifier>(runtime.get_executor());
  auto task = asio::co_spawn(
      asio::make_strand(runtime),
      device_manager_task(listener.url("/"), 1s, manager, notifier, pool, event_lane,
                          real_system_access(pool->commands()), std::make_shared<SystemClock>()),
      asio::use_future);
  ASSERT_TRUE(test::eventually([&] { return manager->baseline_taken.load(); }));

  // A burst: ten neighbours come, then go.
  const auto host = *parse_dotted_ipv4(net->host_ip());
  std::vector<std::string> addresses;
  std::vector<MacAddress> macs;
  for (std::uint8_t i = 0; i < 10; ++i) {
    // Each address is the host's last byte plus 2 + i; a host ending in .1 gives .3 through .12.
    // Each device gets a MAC ending in 0x10 + i, so all ten differ.
    addresses.push_back(fmt::format("{}.{}.{}.{}", host[0], host[1], host[2], host[3] + 2 + i));
    macs.push_back(MacAddress{0x02, 0x5e, 0, 0, 0, static_cast<std::uint8_t>(0x10 + i)});
    ASSERT_TRUE(
        test::run_checked({"ip", "neigh", "replace", addresses.back(), "lladdr",
                           format_mac(macs.back()), "nud", "reachable", "dev", net->host_if()}));
  }
  // Reads a snapshot of neighbor_online. For true, every MAC must be present and flagged; for
  // false, each must be absent or unflagged.
  const auto all_online = [&](bool online) {
    const auto flags = manager->neighbor_online.copy();
    return std::all_of(macs.begin(), macs.end(), [&](const MacAddress& mac) {
      const auto it = flags.find(mac);
      return online ? it != flags.end() && it->second : it == flags.end() || !it->second;
    });
  };
  EXPECT_TRUE(test::eventually([&] { return all_online(true); }));
  for (const auto& address : addresses) {
    ASSERT_TRUE(test::run_checked({"ip", "neigh", "del", address, "dev", net->host_if()}));
  }
  // Both waits passing shows that cycles kept seeing changes while their POSTs stayed queued
  // behind the blocked lane.
  EXPECT_TRUE(test::eventually([&] { return all_online(false); }));

  // The stop comes while the lane is still blocked. A ready future proves the task did not wait
  // for the queued events.
  notifier->notify();
  EXPECT_EQ(task.wait_for(10s), std::future_status::ready);
  // The lane is freed only after the stop, and drain lets every queued job run. An empty listener
  // therefore shows the events were dropped, not sent late.
  release_lane.set_value();
  event_lane->drain();
  EXPECT_TRUE(listener.received().empty());
}

// No fake ubus is put on PATH here. The empty wireless and channel sets below rely on discovery
// finding no access point.
TEST(DiscoverTopology, LearnsTheWiredPortsOfARealBridge) {
  MP_SKIP_UNLESS_ROOT("needs root to create a bridge");
  auto first = test::TestNetwork::create();
  ASSERT_TRUE(first.has_value()) << first.error().message();
  auto second = test::TestNetwork::create();
  ASSERT_TRUE(second.has_value()) << second.error().message();
  auto lan =
      test::LanBridge::create(fmt::format("mpb{}", ::getpid()), {{&*first, ""}, {&*second, ""}});
  ASSERT_TRUE(lan.has_value()) << lan.error().message();
  const std::string& bridge = lan->name();
  // The pings carry each namespace's MAC across the bridge before discovery reads it.
  ASSERT_TRUE(first->ping_until_answered());
  ASSERT_TRUE(second->ping_until_answered());

  auto first_manager = manager_for(*first);
  InterfaceInfo info = first_manager->interface_info;
  // The manager runs on the bridge, so its own MAC is the bridge's, which discovery must keep out
  // of the ports.
  info.mac = *read_interface_mac(bridge);
  std::vector<LocalSubnet> subnets = first_manager->local_subnets;
  subnets.push_back(manager_for(*second)->local_subnets[0]);
  auto manager =
      new_device_manager(bridge, info, subnets, std::make_shared<HostnameBindings>(), true);
  discover_topology(*manager, real_system_access(std::make_shared<RunningCommands>()));

  EXPECT_TRUE(manager->wireless_clients.copy().empty());
  EXPECT_EQ(manager->wired_clients.copy(),
            (std::set<MacAddress>{first->ns_mac(), second->ns_mac()}));
  auto ports = manager->bridge_ports.copy();
  EXPECT_EQ(ports[first->ns_mac()], first->host_if());
  EXPECT_EQ(ports[second->ns_mac()], second->host_if());
  EXPECT_FALSE(ports.contains(info.mac));  // the bridge's own addresses are left out
  EXPECT_TRUE(manager->wifi_channels.copy().empty());
  EXPECT_EQ(connection_type_of(*manager, first->ns_mac()), "wired");
  // The bridge's own MAC is classed as the router, not as a wired client.
  EXPECT_EQ(connection_type_of(*manager, info.mac), "router");
}

}  // namespace
}  // namespace mp

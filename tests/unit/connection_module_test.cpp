#include "modules/connection/connection_module.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>

#include <asio/co_spawn.hpp>
#include <asio/strand.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_future.hpp>

#include "device/hostname_bindings.hpp"
#include "runtime/latch.hpp"
#include "support/eventually.hpp"
#include "support/log_capture.hpp"
#include "support/manual_clock.hpp"

namespace mp {
namespace {

using namespace std::chrono_literals;

constexpr const char* kModuleStopLine =
    "[INFO  marrowtide_pellmoray::monitor::connection] Connection monitoring module received "
    "shutdown signal, stopping...";

std::shared_ptr<ConnectionContext> module_context() {
  auto context = std::make_shared<ConnectionContext>();
  context->connection_stats = std::make_shared<ConnectionStatsStore>();
  context->hostname_bindings = std::make_shared<HostnameBindings>();
  context->interface_ipv4 = {10, 0, 0, 1};
  context->interface_netmask = {255, 255, 255, 0};
  return context;
}

// A listing whose answer the test controls from its own thread.
struct ScriptedListing {
  std::atomic<int> calls{0};
  std::atomic<bool> failing{false};
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  bool hang = false;

  Result<std::string> list() {
    ++calls;
    if (hang) released.wait();
    if (failing) return fail("Failed to execute conntrack -L: table gone\n");
    return std::string("udp 17 29 src=10.0.0.2 dst=10.0.0.1 sport=1 dport=53\n");
  }
};

ConnectionCycleIo scripted_io(std::shared_ptr<ScriptedListing> listing) {
  ConnectionCycleIo io;
  io.list_connections = [listing] { return listing->list(); };
  io.ip_mac_map = [] { return IpMacMap{{{10, 0, 0, 2}, MacAddress{2, 0, 0, 0, 0, 2}}}; };
  io.clock = std::make_shared<test::ManualClock>(42'000);
  return io;
}

// Runs the module's loop until `stop_when` holds, asks for the stop, and says whether the loop
// returned (a bound against hanging, not a speed check). `before_the_runtime_ends` runs while the
// runtime still exists: abandoned lane work completes onto it, so the lanes are drained there.
bool run_module_until(ConnectionModule& module, const std::function<bool()>& stop_when,
                      const std::function<void()>& before_the_runtime_ends) {
  asio::thread_pool runtime(2);
  ShutdownNotifier stop(runtime.get_executor());
  auto done = asio::co_spawn(asio::make_strand(runtime), module.run(stop), asio::use_future);
  EXPECT_TRUE(test::eventually(stop_when));
  stop.notify();
  const bool returned = done.wait_for(30s) == std::future_status::ready;
  if (returned) {
    EXPECT_TRUE(done.get().has_value());
  }
  before_the_runtime_ends();
  runtime.join();
  return returned;
}

TEST(ConnectionModule, FirstCycleRunsAtOnce) {
  auto listing = std::make_shared<ScriptedListing>();
  auto lanes = std::make_shared<BlockingLanes>(1);
  ConnectionModule module(module_context(), scripted_io(listing), lanes);
  test::LogCapture logs(spdlog::level::info);
  const auto& store = *module.context()->connection_stats;

  EXPECT_TRUE(run_module_until(
      module, [&] { return store.copy().last_update != 0; }, [&] { lanes->drain(); }));
  const auto stats = store.copy();
  EXPECT_EQ(stats.last_update, 42'000u);
  EXPECT_EQ(stats.global.udp, 1u);
  EXPECT_EQ(stats.devices.size(), 1u);
  EXPECT_EQ(logs.lines().back(), kModuleStopLine);
}

TEST(ConnectionModule, FailedCycleIsLoggedAndLeavesTheStoreEmpty) {
  auto listing = std::make_shared<ScriptedListing>();
  listing->failing = true;
  auto lanes = std::make_shared<BlockingLanes>(1);
  ConnectionModule module(module_context(), scripted_io(listing), lanes);
  test::LogCapture logs(spdlog::level::info);
  // Stopped once the first failure is logged: a stop during the listing would abandon it.
  EXPECT_TRUE(run_module_until(
      module, [&] { return !logs.lines().empty(); }, [&] { lanes->drain(); }));
  const auto lines = logs.lines();
  ASSERT_GE(lines.size(), 2u);
  // The tool's standard error keeps its line break: the logger indents the empty rest.
  EXPECT_EQ(lines.front(),
            "[ERROR marrowtide_pellmoray::monitor::connection] Failed to parse connection "
            "statistics: Failed to execute conntrack -L: table gone\n    ");
  EXPECT_EQ(module.context()->connection_stats->copy(), ConnectionStats{});
}

// A tool that fails every cycle the same way is logged once, not every three seconds.
TEST(ConnectionModule, ACycleFailingTheSameWayAgainIsOnlyCounted) {
  auto listing = std::make_shared<ScriptedListing>();
  listing->failing = true;
  auto lanes = std::make_shared<BlockingLanes>(1);
  ConnectionModule module(module_context(), scripted_io(listing), lanes);
  test::LogCapture logs(spdlog::level::info);
  const auto failure_lines = [&] {
    std::size_t n = 0;
    for (const auto& line : logs.lines()) n += line.find("Failed to parse") != std::string::npos;
    return n;
  };
  // The third listing has begun, so the second cycle's outcome has been handled.
  EXPECT_TRUE(run_module_until(
      module, [&] { return listing->calls >= 3; }, [&] { lanes->drain(); }));
  EXPECT_EQ(failure_lines(), 1u);
}

// A listing that never ends must not keep the daemon from stopping: the wait is abandoned and
// the cycle finishes on its lane once the listing returns.
TEST(ConnectionModule, StopIsNotHeldByAHangingListing) {
  auto listing = std::make_shared<ScriptedListing>();
  listing->hang = true;
  auto lanes = std::make_shared<BlockingLanes>(1);
  ConnectionModule module(module_context(), scripted_io(listing), lanes);
  test::LogCapture logs(spdlog::level::info);
  EXPECT_TRUE(run_module_until(
      module, [&] { return listing->calls >= 1; },
      [&] {
        EXPECT_EQ(logs.lines().back(), kModuleStopLine);
        listing->release.set_value();
        lanes->drain();
      }));
}

TEST(ConnectionModule, BuiltFromStartUpWithAnEmptyStoreAndItsRoutes) {
  InterfaceInfo info;
  info.ipv4 = {192, 168, 7, 1};
  info.netmask = {255, 255, 255, 0};
  auto bindings = std::make_shared<HostnameBindings>();
  auto module = make_connection_module(info, bindings, std::make_shared<BlockingLanes>(1),
                                       std::make_shared<test::ManualClock>(1));
  EXPECT_EQ(module->name(), "connection");
  EXPECT_TRUE(module->initialize().has_value());
  EXPECT_EQ(module->context()->interface_ipv4, info.ipv4);
  EXPECT_EQ(module->context()->interface_netmask, info.netmask);
  EXPECT_EQ(module->context()->hostname_bindings, bindings);
  EXPECT_EQ(module->context()->connection_stats->copy(), ConnectionStats{});

  const RouteGroup group = module->routes();
  EXPECT_EQ(group.prefixes,
            (std::vector<std::string>{"/api/connection/devices", "/api/connection/flows"}));
  ASSERT_EQ(group.routes.size(), 2u);
  for (const auto& route : group.routes) {
    SCOPED_TRACE(route.path);
    EXPECT_EQ(route.method, "GET");
    EXPECT_TRUE(route.blocking);
    EXPECT_FALSE(route.body_required);
  }
  ASSERT_TRUE(group.on_miss);
  for (const auto miss : {RouteMiss::method_not_allowed, RouteMiss::unknown_path}) {
    const auto reply = group.on_miss(HttpRequest{"POST", "/api/connection/devices", {}, ""}, miss);
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->status_code, 404);
    EXPECT_EQ(reply->body, R"({"status":"error","data":null,"message":"Not Found"})");
  }
}

}  // namespace
}  // namespace mp

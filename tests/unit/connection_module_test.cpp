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

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include <fmt/format.h>
#include <asio/post.hpp>

#include "device/hostname_bindings.hpp"
#include "runtime/latch.hpp"
#include "support/eventually.hpp"
#include "support/fake_tools.hpp"
#include "support/log_capture.hpp"
#include "support/manual_clock.hpp"
#include "support/temp_dir.hpp"
#include "utils/text.hpp"
#include "web/router.hpp"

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
                                       std::make_shared<test::ManualClock>(1),
                                       std::make_shared<ShutdownNotifier>());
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

// Eight flows requests at once while `conntrack` hangs: one child runs at a time, and every
// request that came while it ran gets its result instead of starting one of its own.
TEST(ConnectionModule, ConcurrentFlowsRequestsShareOneListing) {
  test::TempDir tools;
  const auto dir = tools.path();
  const auto gate = dir / "gate";
  ASSERT_EQ(::mkfifo(gate.c_str(), 0600), 0);
  // Notes a start while another child of the tool is alive, then waits for the gate to open.
  test::write_tool(
      dir, "conntrack",
      fmt::format("#!/bin/sh\n"
                  "for pid in $(cat '{0}/pids' 2>/dev/null); do\n"
                  "  kill -0 \"$pid\" 2>/dev/null && echo overlap >> '{0}/overlaps'\n"
                  "done\n"
                  "echo $$ >> '{0}/pids'\n"
                  "cat '{0}/gate' > /dev/null\n"
                  "echo 'udp 17 29 src=10.0.0.2 dst=10.0.0.1 sport=5 dport=53 src=10.0.0.1 "
                  "dst=10.0.0.2 sport=53 dport=5 mark=0 use=1'\n",
                  dir.string()));
  test::PathPrefix path(dir);

  auto lanes = std::make_shared<BlockingLanes>(4);
  auto module = make_connection_module(InterfaceInfo{}, std::make_shared<HostnameBindings>(), lanes,
                                       std::make_shared<test::ManualClock>(1),
                                       std::make_shared<ShutdownNotifier>());
  const Router router({}, {module->routes()}, general_lane(lanes));
  asio::thread_pool runtime(1);
  // The router reads the request by reference until it answers.
  const HttpRequest request{"GET", "/api/connection/flows", {}, std::nullopt};
  std::vector<std::future<Result<HttpResponse>>> replies;
  for (int i = 0; i < 8; ++i) {
    replies.push_back(asio::co_spawn(runtime, router.route(request), asio::use_future));
  }
  // Each request has gone as far as it can on its own once the runtime gets to this.
  std::promise<void> all_in;
  asio::post(runtime, [&] { all_in.set_value(); });
  all_in.get_future().wait();
  ASSERT_TRUE(test::eventually([&] { return std::filesystem::exists(dir / "pids"); }));
  {
    // Opening the gate for writing and closing it ends every child waiting at it.
    const int open_gate = ::open(gate.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(open_gate, 0);
    ::close(open_gate);
  }
  for (auto& reply : replies) {
    const auto routed = reply.get();
    ASSERT_TRUE(routed.has_value()) << routed.error().message();
    EXPECT_EQ(routed->status_code, 200) << routed->body;
    EXPECT_NE(routed->body.find(R"("src":"10.0.0.2")"), std::string::npos) << routed->body;
  }
  EXPECT_FALSE(std::filesystem::exists(dir / "overlaps"));
  const std::string pids = test::read_file(dir / "pids");
  EXPECT_EQ(split_lines(pids).size(), 1u) << pids;
  runtime.join();
  lanes->drain();
}

// The stop answers a flows request still waiting for its listing at once, and one that comes
// after it without starting a listing; the listing left running is the drain's to kill.
TEST(ConnectionModule, FlowsRequestsAtTheStopAreAnsweredWithoutTheListing) {
  test::TempDir tools;
  const auto dir = tools.path();
  test::write_tool(dir, "conntrack",
                   fmt::format("#!/bin/sh\necho $$ >> '{}/runs'\nexec sleep 7261\n", dir.string()));
  test::PathPrefix path(dir);
  auto lanes = std::make_shared<BlockingLanes>(1);
  auto stop = std::make_shared<ShutdownNotifier>();
  auto module = make_connection_module(InterfaceInfo{}, std::make_shared<HostnameBindings>(), lanes,
                                       std::make_shared<test::ManualClock>(1), stop);
  const Router router({}, {module->routes()}, general_lane(lanes));
  asio::thread_pool runtime(1);
  const HttpRequest request{"GET", "/api/connection/flows", {}, std::nullopt};
  const auto runs = [&] { return split_lines(test::read_file(dir / "runs")).size(); };
  const std::string stopping =
      R"({"status":"error","data":null,"message":"Server is shutting down"})";

  auto waiting = asio::co_spawn(runtime, router.route(request), asio::use_future);
  ASSERT_TRUE(test::eventually([&] { return std::filesystem::exists(dir / "runs"); }));
  stop->notify();
  const auto answered = waiting.get();
  ASSERT_TRUE(answered.has_value()) << answered.error().message();
  EXPECT_EQ(answered->status_code, 503);
  EXPECT_EQ(answered->body, stopping);

  const auto late = asio::co_spawn(runtime, router.route(request), asio::use_future).get();
  ASSERT_TRUE(late.has_value()) << late.error().message();
  EXPECT_EQ(late->status_code, 503);
  EXPECT_EQ(late->body, stopping);
  EXPECT_EQ(runs(), 1u);

  lanes->drain();
  runtime.join();
  EXPECT_EQ(lanes->commands()->running(), 0u);
}

}  // namespace
}  // namespace mp

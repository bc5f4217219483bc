// Route families that wait for something of their own (the policy engine's lock, the DNS record
// file) must never hold the threads the other routes need: while clients loop persists of
// 10,000 DNS records and applies of 1,024-device policy sets, the other routes answer as fast
// as ever and health still answers; while an apply is stuck on its disk, the policy requests
// waiting behind it take none of their threads. bench/api_lanes.cpp gives the figures.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "e2e/daemon_steps.hpp"
#include "support/api_load.hpp"
#include "support/eventually.hpp"
#include "support/freezable_disk.hpp"
#include "support/http_test_client.hpp"
#include "support/netns.hpp"
#include "support/policy_requests.hpp"
#include "support/temp_dir.hpp"

namespace mp::api_lanes_test {

using test::DaemonLaunch;
using test::start_daemon;

// Idle, these routes answer in well under a millisecond; waiting behind the loaded families they
// took over a second at the median. The bound leaves room for a slow, busy machine.
constexpr double kMedianBoundMs = 500;

// Idle, the routes beside a stuck engine answer in well under a millisecond; behind the engine,
// never (or 503 "Server is busy" at once). The bound leaves room for a loaded sanitizer build.
constexpr int kAnswerBoundSeconds = 10;

TEST(ApiLanes, PersistsAndAppliesLeaveTheOtherRoutesTheirThreads) {
  MP_SKIP_UNLESS_ROOT("needs root for namespaces and eBPF");
  auto net = test::TestNetwork::create();
  ASSERT_TRUE(net.has_value()) << net.error().message();
  test::TempDir data;
  test::seed_dns_records(data.path(), 10'000);
  const auto port = test::free_loopback_port();
  auto daemon = start_daemon(DaemonLaunch{
      {"--iface", net->host_if(), "--enable-traffic", "--enable-dns", "--dns-enable-storage",
       "--data-dir", data.path().string(), "--port", std::to_string(port)},
      false,
      {}});
  ASSERT_TRUE(daemon);
  ASSERT_TRUE(daemon->wait_for_line("HTTP server listening on 127.0.0.1:"))
      << daemon->stderr_text();

  test::LoopingClients load;
  load.add_dns_persists(port, 24);
  load.add_policy_applies(port, 8, 1024);
  const auto times = test::time_routes(port,
                                       {"/api/traffic/quotas", "/api/traffic/bindings",
                                        "/api/traffic/devices", "/api/v1/system/health"},
                                       std::chrono::seconds(5));
  load.stop();

  // The load was real: the store was written and policies committed meanwhile.
  EXPECT_GT(load.persisted(), 0u);
  EXPECT_GT(load.applied(), 0u);
  for (const auto& route : times) {
    SCOPED_TRACE(route.target);
    EXPECT_EQ(route.failed, 0u);
    ASSERT_FALSE(route.ms.empty()) << route.busy << " refused as busy";
    if (route.target == "/api/v1/system/health") continue;
    EXPECT_LT(route.median(), kMedianBoundMs)
        << route.ms.size() << " answered, the largest in " << route.max() << " ms";
  }
  test::stop_orderly(*daemon);
}

// The status of a whole reply; 0 for none (nothing came, or the wait ended).
int status_of(const std::string& reply) {
  if (!reply.starts_with("HTTP/1.1 ") || reply.size() < 12) return 0;
  return std::stoi(reply.substr(9, 3));
}

std::string http_request(const std::string& method, const std::string& target,
                         const std::string& body = {}) {
  std::string request = fmt::format("{} {} HTTP/1.1\r\nHost: localhost\r\n", method, target);
  if (method != "GET") request += fmt::format("Content-Length: {}\r\n", body.size());
  return request + "\r\n" + body;
}

// A GET of each of `targets`, each on a connection of its own, answered 200 within the bound.
// Returns the replies in the order of `targets`.
std::vector<std::string> expect_each_answered(std::uint16_t port,
                                              std::initializer_list<const char*> targets) {
  std::vector<std::string> replies;
  for (const char* target : targets) {
    SCOPED_TRACE(target);
    testing::TestConnection other(port);
    other.send(http_request("GET", target));
    replies.push_back(other.read_until_closed(kAnswerBoundSeconds));
    EXPECT_EQ(status_of(replies.back()), 200) << replies.back();
  }
  return replies;
}

// The daemon with its data directory on a disk the test has frozen, and an apply whose files
// wait on that disk: it holds the policy engine until the test thaws the disk. Debug logging
// names each request as it is routed, so that the test knows when its requests have arrived.
struct StuckApply {
  std::optional<test::TestNetwork> net;
  std::unique_ptr<test::FreezableDisk> disk;
  std::uint16_t port = 0;
  std::unique_ptr<test::DaemonProcess> daemon;
  std::optional<test::FreezableDisk::Frozen> frozen;
  std::unique_ptr<testing::TestConnection> apply;  // waits for the apply's reply
};

// Fails the test at the first step that fails.
void start_stuck_apply(StuckApply& world) {
  auto net = test::TestNetwork::create();
  ASSERT_TRUE(net.has_value()) << net.error().message();
  world.net.emplace(std::move(*net));
  auto disk = test::FreezableDisk::create();
  ASSERT_TRUE(disk.has_value()) << disk.error().message();
  world.disk = std::move(*disk);
  const auto data = world.disk->path() / "data";
  std::filesystem::create_directory(data);
  world.port = test::free_loopback_port();
  world.daemon = start_daemon(
      DaemonLaunch{{"--iface", world.net->host_if(), "--enable-traffic", "--data-dir",
                    data.string(), "--port", std::to_string(world.port), "--log-level", "debug"},
                   false,
                   {}});
  ASSERT_TRUE(world.daemon);
  ASSERT_TRUE(world.daemon->wait_for_line("HTTP server listening on 127.0.0.1:"))
      << world.daemon->stderr_text();

  const auto mutation = test::policy_mutation(
      0, "stuck",
      {{{"device", {{"kind", "mac"}, {"value", "02:00:00:00:00:01"}}},
        {"rateLimit",
         {{"enabled", true}, {"uploadBitsPerSecond", 8000}, {"downloadBitsPerSecond", 0}}}}});
  const auto plan = test::json_call(world.port, "POST", "/api/v1/policies/plan", mutation.dump());
  ASSERT_EQ(plan.status, 200) << plan.body.dump();
  const nlohmann::ordered_json apply = {{"plan", plan.body["data"]}, {"request", mutation}};

  auto frozen = world.disk->freeze();
  ASSERT_TRUE(frozen.has_value()) << frozen.error().message();
  world.frozen.emplace(std::move(*frozen));
  world.apply = std::make_unique<testing::TestConnection>(world.port);
  world.apply->send(http_request("POST", "/api/v1/policies/apply", apply.dump()));
  const pid_t pid = world.daemon->pid();
  ASSERT_TRUE(test::eventually([&] { return test::threads_waiting_on_a_frozen_disk(pid) > 0; }))
      << "the apply never reached the disk";
}

// An apply whose files wait on a stuck disk (a flash chip in its flushes) holds the policy
// engine for as long as the disk does. More policy requests wait behind it than the shared lane
// has threads; quotas, bindings and the device list still answer meanwhile, and every policy
// request is answered once the disk moves again.
TEST(ApiLanes, PolicyRequestsWaitingForAStuckEngineLeaveTheOtherRoutesTheirThreads) {
  MP_SKIP_UNLESS_ROOT("needs root for namespaces, eBPF and a loop device");
  StuckApply stuck;
  ASSERT_NO_FATAL_FAILURE(start_stuck_apply(stuck));
  const auto port = stuck.port;
  auto& daemon = stuck.daemon;
  std::vector<std::unique_ptr<testing::TestConnection>> policy;
  policy.push_back(std::move(stuck.apply));
  // Twice the shared lane's four threads.
  constexpr std::size_t kWaiting = 8;
  for (std::size_t i = 0; i < kWaiting; ++i) {
    policy.push_back(std::make_unique<testing::TestConnection>(port));
    policy.back()->send(http_request("GET", "/api/v1/policies"));
  }
  ASSERT_TRUE(test::eventually([&] {
    return daemon->count_lines("] GET /api/v1/policies") >= kWaiting;
  })) << daemon->stderr_text();

  expect_each_answered(port,
                       {"/api/traffic/quotas", "/api/traffic/bindings", "/api/traffic/devices"});
  for (const auto& waiting : policy) {
    EXPECT_FALSE(waiting->input_within(0))
        << "the engine was free meanwhile: the test held nothing";
  }

  stuck.frozen->thaw();
  for (const auto& waiting : policy) {
    const auto reply = waiting->read_until_closed(60);
    EXPECT_EQ(status_of(reply), 200) << reply;
  }
  test::stop_orderly(*daemon);
}

// While an apply is stuck on its disk, requests whose clients gave up on them take no permit
// from the others: 40 health polls or 40 policy reads abandoned by their clients, and health,
// quotas and the device list still answer. Health answers from the engine's
// last verdict, saying an operation is in progress; a policy read, which must wait for the
// engine, waits without the permit of its departed client.
TEST(ApiLanes, AbandonedRequestsBehindAStuckApplyLeaveTheOthersTheirPermits) {
  MP_SKIP_UNLESS_ROOT("needs root for namespaces, eBPF and a loop device");
  StuckApply stuck;
  ASSERT_NO_FATAL_FAILURE(start_stuck_apply(stuck));
  const auto port = stuck.port;
  auto& daemon = stuck.daemon;

  struct Row {
    const char* name;
    const char* target;
  };
  const Row rows[] = {
      {"abandoned health polls", "/api/v1/system/health"},
      {"abandoned policy reads", "/api/v1/policies"},
  };
  constexpr std::size_t kAbandoned = 40;
  // Every permit but the apply's.
  constexpr std::size_t kServed = 31;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto routed = fmt::format("] GET {}", row.target);
    const auto before = daemon->count_lines(routed);
    {
      std::vector<std::unique_ptr<testing::TestConnection>> clients;
      for (std::size_t i = 0; i < kAbandoned; ++i) {
        clients.push_back(std::make_unique<testing::TestConnection>(port));
        clients.back()->send(http_request("GET", row.target));
      }
      ASSERT_TRUE(test::eventually([&] { return daemon->count_lines(routed) >= before + kServed; }))
          << daemon->stderr_text();
    }
    // The clients have hung up: their permits come back.
    std::string reply;
    ASSERT_TRUE(test::eventually(
        [&] {
          reply =
              testing::exchange(port, http_request("GET", "/api/v1/system/capabilities"), false);
          return status_of(reply) == 200;
        },
        std::chrono::seconds(10)))
        << reply;
    const auto replies = expect_each_answered(
        port, {"/api/v1/system/health", "/api/traffic/quotas", "/api/traffic/devices"});
    if (status_of(replies[0]) == 200) {
      const auto& answer = replies[0];
      const auto health =
          nlohmann::ordered_json::parse(answer.substr(answer.find("\r\n\r\n") + 4))["data"];
      EXPECT_EQ(health["state"], "healthy") << health.dump();
      EXPECT_EQ(health["reasons"],
                nlohmann::ordered_json::array(
                    {"policy engine is busy with an operation in progress; its state is as of "
                     "its last check"}))
          << health.dump();
    }
  }
  EXPECT_FALSE(stuck.apply->input_within(0))
      << "the engine was free meanwhile: the test held nothing";

  stuck.frozen->thaw();
  EXPECT_EQ(status_of(stuck.apply->read_until_closed(60)), 200);
  // Once the apply is done, health reads the engine again.
  const auto health = testing::exchange(port, http_request("GET", "/api/v1/system/health"), false);
  EXPECT_NE(health.find(R"("state":"healthy")"), std::string::npos) << health;
  EXPECT_NE(health.find(R"("reasons":[])"), std::string::npos) << health;
  test::stop_orderly(*daemon);
}

// With an apply stuck on its disk, policy reads whose clients sent them and closed, far more than
// the permits and the slots for departed clients together, are never run and hold nothing:
// health, quotas, the device list and the capabilities still answer.
TEST(ApiLanes, PolicyReadsClosedBeforeTheirTurnHoldNothingHoweverMany) {
  MP_SKIP_UNLESS_ROOT("needs root for namespaces, eBPF and a loop device");
  StuckApply stuck;
  ASSERT_NO_FATAL_FAILURE(start_stuck_apply(stuck));
  const auto port = stuck.port;
  auto& daemon = stuck.daemon;

  constexpr std::size_t kClosed = 200;
  const std::string routed = "] GET /api/v1/policies";
  std::size_t busy = 0;
  for (std::size_t i = 0; i < kClosed; ++i) {
    testing::TestConnection client(port);
    client.send(http_request("GET", "/api/v1/policies"));
    const std::size_t expected = i + 1 - busy;
    ASSERT_TRUE(test::eventually([&] {
      return daemon->count_lines(routed) == expected || client.input_within(0);
    })) << daemon->stderr_text();
    if (daemon->count_lines(routed) < expected) ++busy;
  }
  EXPECT_EQ(busy, 0u) << "clients told the server was busy";

  // The last clients' connections end as the daemon sees them go.
  std::string reply;
  ASSERT_TRUE(test::eventually(
      [&] {
        reply = testing::exchange(port, http_request("GET", "/api/v1/system/capabilities"), false);
        return status_of(reply) == 200;
      },
      std::chrono::seconds(10)))
      << reply;
  expect_each_answered(port,
                       {"/api/v1/system/health", "/api/traffic/quotas", "/api/traffic/devices"});
  EXPECT_FALSE(stuck.apply->input_within(0))
      << "the engine was free meanwhile: the test held nothing";

  stuck.frozen->thaw();
  EXPECT_EQ(status_of(stuck.apply->read_until_closed(60)), 200);
  test::stop_orderly(*daemon);
}

// The stop comes while policy reads wait behind an apply stuck on its disk: each read is told at
// once that the server is shutting down, the apply keeps its reply (once the disk moves), and the
// daemon ends in order with nothing left alive (the sanitizer pass checks for leaks at exit).
TEST(ApiLanes, RequestsQueuedAtTheStopAreToldTheServerIsShuttingDown) {
  MP_SKIP_UNLESS_ROOT("needs root for namespaces, eBPF and a loop device");
  StuckApply stuck;
  ASSERT_NO_FATAL_FAILURE(start_stuck_apply(stuck));
  auto& daemon = stuck.daemon;
  std::vector<std::unique_ptr<testing::TestConnection>> queued;
  for (int i = 0; i < 3; ++i) {
    queued.push_back(std::make_unique<testing::TestConnection>(stuck.port));
    queued.back()->send(http_request("GET", "/api/v1/policies"));
  }
  ASSERT_TRUE(test::eventually([&] { return daemon->count_lines("] GET /api/v1/policies") == 3; }))
      << daemon->stderr_text();

  daemon->send_signal(SIGTERM);
  // While the disk is still frozen.
  for (const auto& client : queued) {
    EXPECT_EQ(client->read_until_closed(10),
              testing::error_reply(503, "SERVICE UNAVAILABLE", "Server is shutting down"));
  }
  EXPECT_FALSE(stuck.apply->input_within(0)) << "the apply ended before the disk moved";

  stuck.frozen->thaw();
  EXPECT_EQ(status_of(stuck.apply->read_until_closed(60)), 200);
  test::stop_orderly(*daemon, SIGTERM);
}

}  // namespace mp::api_lanes_test

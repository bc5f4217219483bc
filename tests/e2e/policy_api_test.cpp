#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "e2e/daemon_steps.hpp"
#include "ebpf/dataplane_records.hpp"
#include "ebpf/map_view.hpp"
#include "ebpf/tc_hook.hpp"
#include "support/eventually.hpp"
#include "support/hook_state.hpp"
#include "support/http_test_client.hpp"
#include "support/netns.hpp"
#include "support/policy_requests.hpp"
#include "support/tcp_upload.hpp"
#include "support/temp_dir.hpp"

namespace mp {
namespace policy_api_test {

using test::DaemonLaunch;
using test::start_daemon;

constexpr const char* kPolicyListening = "HTTP server listening on 127.0.0.1:";

using Reply = test::JsonReply;
using test::plan_and_apply;

Reply call(std::uint16_t port, const std::string& method, const std::string& target,
           const std::string& body = "") {
  return test::json_call(port, method, target, body);
}

std::string mac_text(const MacAddress& mac) {
  return format_mac(mac);
}

nlohmann::ordered_json mutation(std::uint64_t revision, const std::string& key,
                                nlohmann::ordered_json policies) {
  return test::policy_mutation(revision, key, std::move(policies));
}

// The upload rate limit_uploads() sets.
constexpr std::uint64_t kUploadLimitBytesPerSecond = 500'000;

// Limits the device's uploads to kUploadLimitBytesPerSecond as the first policy; the apply reply.
Reply limit_uploads(std::uint16_t port, const MacAddress& device) {
  return plan_and_apply(port,
                        mutation(0, "limit",
                                 nlohmann::ordered_json::array(
                                     {{{"device", {{"kind", "mac"}, {"value", mac_text(device)}}},
                                       {"rateLimit",
                                        {{"enabled", true},
                                         {"uploadBitsPerSecond", 8 * kUploadLimitBytesPerSecond},
                                         {"downloadBitsPerSecond", 0}}}}})));
}

// An upload from the namespace's device to wan_ip:port arrives whole, no faster than
// limit_uploads() allows: twice the classifier's smallest bucket, so the second megabyte waits
// for the limit's tokens (10% off for the clocks' granularity). Unlimited, the pair moves it in
// milliseconds.
void expect_upload_limited(const test::TestNetwork& net, const std::string& wan_ip,
                           std::uint16_t port) {
  constexpr std::size_t kUpload = 2 * 1024 * 1024;
  const auto run = test::upload_from_ns(net, wan_ip, port, kUpload, std::chrono::seconds(60));
  ASSERT_TRUE(run.has_value()) << run.error().message();
  ASSERT_TRUE(run->delivered);
  const double seconds = std::chrono::duration<double>(run->elapsed).count();
  EXPECT_GE(seconds, 0.9 * static_cast<double>(kUpload - 1024 * 1024) / kUploadLimitBytesPerSecond);
}

// The daemon's own policy map, found through the program on the interface's ingress hook.
template <typename V>
MapView<MacAddress, V> daemon_map(const std::string& iface, const std::string& name,
                                  std::vector<OwnedFd>& keep) {
  const auto program = test::tcx_program_id(iface, TcHook::ingress, "wemb_ingress");
  EXPECT_NE(program, 0u);
  auto fd = test::program_map(program, name);
  EXPECT_TRUE(fd.has_value()) << fd.error().message();
  keep.push_back(std::move(*fd));
  return MapView<MacAddress, V>(keep.back().get(), name, 1024);
}

TEST(PolicyApi, PlanApplyVerifyRollbackReachTheKernelMaps) {
  MP_SKIP_UNLESS_ROOT("needs root for namespaces and eBPF");
  auto net = test::TestNetwork::create();
  ASSERT_TRUE(net.has_value()) << net.error().message();
  const auto device = net->ns_mac();
  test::TempDir data;
  std::uint16_t port = 0;
  const auto launch = [&] {
    port = test::free_loopback_port();
    return DaemonLaunch{{"--iface", net->host_if(), "--enable-traffic", "--data-dir",
                         data.path().string(), "--port", std::to_string(port)},
                        false,
                        {}};
  };
  auto daemon = start_daemon(launch());
  ASSERT_TRUE(daemon);
  ASSERT_TRUE(daemon->wait_for_line(kPolicyListening)) << daemon->stderr_text();

  auto initial = call(port, "GET", "/api/v1/policies");
  EXPECT_EQ(initial.status, 200);
  EXPECT_EQ(
      initial.body.dump(),
      R"({"status":"success","data":{"schemaVersion":1,"revision":0,"policies":[]},"message":null})");
  EXPECT_EQ(call(port, "POST", "/api/v1/policies", "{}").status, 404);
  EXPECT_EQ(call(port, "GET", "/api/v1/policies/plan").status, 404);
  auto bad = call(port, "POST", "/api/v1/policies/verify", "{}");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body["message"], "invalid JSON request body: missing field `schemaVersion`");

  const auto request = mutation(
      0, "first",
      nlohmann::ordered_json::array(
          {{{"device", {{"kind", "mac"}, {"value", mac_text(device)}}},
            {"rateLimit",
             {{"enabled", true}, {"uploadBitsPerSecond", 64000}, {"downloadBitsPerSecond", 0}}},
            {"quota",
             {{"enabled", true}, {"period", "day"}, {"limitBytes", 5000}, {"action", "block"}}}}}));
  const auto plan = call(port, "POST", "/api/v1/policies/plan", request.dump());
  ASSERT_EQ(plan.status, 200) << plan.body.dump();
  const nlohmann::ordered_json apply_body = {{"plan", plan.body["data"]}, {"request", request}};
  const auto applied = call(port, "POST", "/api/v1/policies/apply", apply_body.dump());
  ASSERT_EQ(applied.status, 200) << applied.body.dump();
  EXPECT_EQ(applied.body["data"]["revision"], 1);
  EXPECT_EQ(applied.body["data"]["policies"][0]["state"], "effective");

  std::vector<OwnedFd> fds;
  const auto rates = daemon_map<RateLimitEntry>(net->host_if(), "WEMB_RATE_LIMIT", fds);
  const auto rate = rates.lookup(device);
  ASSERT_TRUE(rate.has_value() && rate->has_value());
  EXPECT_EQ((*rate)->rx_limit, 0u);
  EXPECT_EQ((*rate)->tx_limit, 8000u);
  const auto quotas = daemon_map<QuotaThresholds>(net->host_if(), "WEMB_QUOTA_LIM", fds);
  const auto quota = quotas.lookup(device);
  ASSERT_TRUE(quota.has_value() && quota->has_value());
  EXPECT_GE((*quota)->thresholds[2], 5000u);
  EXPECT_EQ((*quota)->thresholds[0], kNoThreshold);

  // Verify echoes the snapshot while the maps match; a replay answers the same snapshot.
  const auto verified = call(port, "POST", "/api/v1/policies/verify", applied.body["data"].dump());
  EXPECT_EQ(verified.status, 200) << verified.body.dump();
  EXPECT_EQ(verified.body["data"], applied.body["data"]);
  const auto replay = call(port, "POST", "/api/v1/policies/apply", apply_body.dump());
  EXPECT_EQ(replay.status, 200);
  EXPECT_EQ(replay.body["data"], applied.body["data"]);
  const auto health = call(port, "GET", "/api/v1/system/health");
  EXPECT_EQ(health.body["data"]["state"], "healthy");
  EXPECT_EQ(health.body["data"]["dataPlane"], "ready");

  // Entries deleted behind the engine's back: verify and health say so.
  ASSERT_TRUE(rates.remove(device).has_value());
  const auto mismatch = call(port, "POST", "/api/v1/policies/verify", applied.body["data"].dump());
  EXPECT_EQ(mismatch.status, 500);
  EXPECT_EQ(mismatch.body["error"]["code"], "verification_failed");
  EXPECT_EQ(call(port, "GET", "/api/v1/system/health").body["data"]["state"], "degraded");

  // Rolling back to revision 0 empties the maps again.
  const auto rolled = call(port, "POST", "/api/v1/policies/rollback", R"({"revision":0})");
  EXPECT_EQ(rolled.status, 200) << rolled.body.dump();
  EXPECT_EQ(rolled.body["data"]["revision"], 0);
  EXPECT_EQ(rates.keys()->size(), 0u);
  EXPECT_EQ(quotas.keys()->size(), 0u);
  EXPECT_EQ(call(port, "GET", "/api/v1/system/health").body["data"]["state"], "healthy");

  // A restart keeps the revision of the last commit and writes its entries again.
  const auto again = plan_and_apply(port, mutation(0, "second", request["policies"]));
  ASSERT_EQ(again.status, 200) << again.body.dump();
  test::stop_orderly(*daemon);
  fds.clear();
  daemon = start_daemon(launch());
  ASSERT_TRUE(daemon);
  ASSERT_TRUE(daemon->wait_for_line(kPolicyListening)) << daemon->stderr_text();
  const auto restarted = call(port, "GET", "/api/v1/policies");
  EXPECT_EQ(restarted.body["data"], again.body["data"]);
  const auto reloaded = daemon_map<RateLimitEntry>(net->host_if(), "WEMB_RATE_LIMIT", fds);
  EXPECT_TRUE(reloaded.lookup(device)->has_value());
  test::stop_orderly(*daemon);
}

TEST(PolicyApi, ADaemonKilledDuringABurstOfAppliesRestartsConsistent) {
  MP_SKIP_UNLESS_ROOT("needs root for namespaces and eBPF");
  auto net = test::TestNetwork::create();
  ASSERT_TRUE(net.has_value()) << net.error().message();
  test::TempDir data;
  std::uint16_t port = 0;
  const auto launch = [&] {
    port = test::free_loopback_port();
    return DaemonLaunch{{"--iface", net->host_if(), "--enable-traffic", "--data-dir",
                         data.path().string(), "--port", std::to_string(port)},
                        false,
                        {}};
  };
  auto daemon = start_daemon(launch());
  ASSERT_TRUE(daemon);
  ASSERT_TRUE(daemon->wait_for_line(kPolicyListening)) << daemon->stderr_text();

  // Applies one after another, each moving the limit, until the daemon is gone.
  std::atomic<int> committed = 0;
  std::thread burst([&, port] {
    for (std::uint64_t revision = 0; revision < 10000; ++revision) {
      const auto request =
          mutation(revision, fmt::format("burst-{}", revision),
                   nlohmann::ordered_json::array(
                       {{{"device", {{"kind", "mac"}, {"value", format_mac(net->ns_mac())}}},
                         {"rateLimit",
                          {{"enabled", true},
                           {"uploadBitsPerSecond", 8000 + 8 * revision},
                           {"downloadBitsPerSecond", 0}}}}}));
      try {
        // The kill may land on any request: a reply that does not come ends the burst.
        const auto plan = call(port, "POST", "/api/v1/policies/plan", request.dump());
        if (plan.status != 200) return;
        const nlohmann::ordered_json body = {{"plan", plan.body["data"]}, {"request", request}};
        if (call(port, "POST", "/api/v1/policies/apply", body.dump()).status != 200) return;
      } catch (const std::exception&) {
        return;  // the daemon is gone
      }
      ++committed;
    }
  });
  ASSERT_TRUE(test::eventually([&] { return committed.load() >= 5; }, std::chrono::seconds(60)));
  daemon->send_signal(SIGKILL);
  daemon->wait_exit();
  burst.join();

  daemon = start_daemon(launch());
  ASSERT_TRUE(daemon);
  ASSERT_TRUE(daemon->wait_for_line(kPolicyListening)) << daemon->stderr_text();
  const auto current = call(port, "GET", "/api/v1/policies");
  ASSERT_EQ(current.status, 200);
  const auto revision = current.body["data"]["revision"].get<std::uint64_t>();
  EXPECT_GE(revision, static_cast<std::uint64_t>(committed.load()));
  EXPECT_LE(revision, static_cast<std::uint64_t>(committed.load()) + 1);
  // The kernel holds what the restarted daemon reports.
  const auto verified = call(port, "POST", "/api/v1/policies/verify", current.body["data"].dump());
  EXPECT_EQ(verified.status, 200) << verified.body.dump();
  std::vector<OwnedFd> fds;
  const auto rates = daemon_map<RateLimitEntry>(net->host_if(), "WEMB_RATE_LIMIT", fds);
  const auto rate = rates.lookup(net->ns_mac());
  ASSERT_TRUE(rate.has_value() && rate->has_value());
  EXPECT_EQ(
      (*rate)->tx_limit,
      current.body["data"]["policies"][0]["rateLimit"]["uploadBitsPerSecond"].get<std::uint64_t>() /
          8);
  EXPECT_EQ(call(port, "GET", "/api/v1/system/health").body["data"]["state"], "healthy");
  test::stop_orderly(*daemon);
}

// Puts a directory at `blocked` the moment a file is renamed to `landed` in `dir`, once: every
// later write that goes through that temporary name then fails to open it.
class BlockWhenLanded {
 public:
  BlockWhenLanded(const std::filesystem::path& dir, std::string landed,
                  std::filesystem::path blocked)
      : inotify_(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK)) {
    EXPECT_TRUE(inotify_.valid());
    EXPECT_GE(::inotify_add_watch(inotify_.get(), dir.c_str(), IN_MOVED_TO), 0);
    watcher_ = std::thread([this, landed = std::move(landed), blocked = std::move(blocked)] {
      watch(landed, blocked);
    });
  }
  ~BlockWhenLanded() {
    stop_ = true;
    watcher_.join();
  }
  BlockWhenLanded(const BlockWhenLanded&) = delete;
  BlockWhenLanded& operator=(const BlockWhenLanded&) = delete;

  bool blocked() const { return blocked_; }

 private:
  void watch(const std::string& landed, const std::filesystem::path& blocked) {
    alignas(inotify_event) char buffer[4096];
    while (!stop_) {
      pollfd ready{inotify_.get(), POLLIN, 0};
      if (::poll(&ready, 1, 50) <= 0) continue;
      const ssize_t got = ::read(inotify_.get(), buffer, sizeof buffer);
      for (ssize_t at = 0; at < got;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        if (event->len == 0 || landed != event->name) continue;
        // The name may still hold the next write's temporary file for an instant.
        while (::mkdir(blocked.c_str(), 0700) != 0 && errno == EEXIST && !stop_) {
        }
        blocked_ = true;
        return;
      }
    }
  }

  OwnedFd inotify_;
  std::atomic<bool> stop_ = false;
  std::atomic<bool> blocked_ = false;
  std::thread watcher_;
};

// Devices 02:00:00:00:HH:LL numbered from `first`, each with an upload limit.
nlohmann::ordered_json rate_limited_devices(std::size_t first, std::size_t count,
                                            std::uint64_t upload) {
  auto policies = nlohmann::ordered_json::array();
  for (std::size_t n = first; n < first + count; ++n) {
    const auto mac = fmt::format("02:00:00:00:{:02x}:{:02x}", n >> 8, n & 0xFF);
    policies.push_back(
        {{"device", {{"kind", "mac"}, {"value", mac}}},
         {"rateLimit",
          {{"enabled", true}, {"uploadBitsPerSecond", upload}, {"downloadBitsPerSecond", 0}}}});
  }
  return policies;
}

// A journal write that fails after the kernel maps took an apply: the maps go back to the
// policies the engine reports, and verify vouches only for maps that hold them.
TEST(PolicyApi, AJournalThatCannotBeWrittenLeavesTheMapsAsTheEngineReports) {
  MP_SKIP_UNLESS_ROOT("needs root for namespaces and eBPF");
  auto net = test::TestNetwork::create();
  ASSERT_TRUE(net.has_value()) << net.error().message();
  test::TempDir data;
  const auto port = test::free_loopback_port();
  auto daemon = start_daemon({{"--iface", net->host_if(), "--enable-traffic", "--data-dir",
                               data.path().string(), "--port", std::to_string(port)},
                              false,
                              {}});
  ASSERT_TRUE(daemon);
  ASSERT_TRUE(daemon->wait_for_line(kPolicyListening)) << daemon->stderr_text();
  const auto ten = plan_and_apply(port, mutation(0, "ten", rate_limited_devices(1, 10, 8000)));
  ASSERT_EQ(ten.status, 200) << ten.body.dump();
  std::vector<OwnedFd> fds;
  const auto rates = daemon_map<RateLimitEntry>(net->host_if(), "WEMB_RATE_LIMIT", fds);
  ASSERT_EQ(rates.keys()->size(), 10u);

  struct Row {
    const char* name;
    const char* landed;  // the file whose arrival blocks the journal's temporary name
  };
  const Row rows[] = {
      {"journal write after the applying record", "transaction-v1.json"},
  };
  const auto temporary = data.path() / "transaction-v1.json.tmp";
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // 250 devices take the kernel write long enough for the block to land before the next
    // journal write; should it come too late (the apply commits and is undone), a few tries are
    // enough.
    Reply failed;
    for (int attempt = 0; attempt < 5 && failed.status != 503; ++attempt) {
      const auto current = call(port, "GET", "/api/v1/policies").body["data"];
      BlockWhenLanded block(data.path(), row.landed, temporary);
      failed = plan_and_apply(port, mutation(current["revision"], fmt::format("many-{}", attempt),
                                             rate_limited_devices(1, 250, 16000)));
      if (failed.status == 200) {
        std::filesystem::remove(temporary);
        ASSERT_EQ(plan_and_apply(port, mutation(failed.body["data"]["revision"],
                                                fmt::format("ten-{}", attempt),
                                                rate_limited_devices(1, 10, 8000)))
                      .status,
                  200);
      }
    }
    ASSERT_EQ(failed.status, 503) << failed.body.dump();
    EXPECT_EQ(failed.body["error"]["code"], "unavailable");

    const auto held = call(port, "GET", "/api/v1/policies").body["data"];
    EXPECT_EQ(held["policies"].size(), 10u);
    EXPECT_EQ(rates.keys()->size(), 10u) << "the maps hold the failed apply";
    const auto verified = call(port, "POST", "/api/v1/policies/verify", held.dump());
    EXPECT_EQ(verified.status, 200) << verified.body.dump();
    const auto health = call(port, "GET", "/api/v1/system/health").body["data"];
    EXPECT_EQ(health["state"], "degraded") << health.dump();
    ASSERT_EQ(health["reasons"].size(), 1u) << health.dump();
    EXPECT_TRUE(health["reasons"][0].get<std::string>().starts_with(
        "last policy transaction did not complete: "))
        << health.dump();

    // Once the name is free again the next apply commits and health is clear.
    std::filesystem::remove(temporary);
    const auto again = plan_and_apply(
        port, mutation(held["revision"], "after", rate_limited_devices(1, 10, 24000)));
    EXPECT_EQ(again.status, 200) << again.body.dump();
    EXPECT_EQ(call(port, "GET", "/api/v1/system/health").body["data"]["state"], "healthy");
  }
  test::stop_orderly(*daemon);
}

// Policies applied over HTTP act on the namespace device's real upload to a WAN address (one on
// the host side, outside the LAN subnet): a rate limit slows it, a crossed quota stops it, and
// a rollback lets it through again.
TEST(PolicyApi, RateLimitAndQuotaActOnTheDevicesRealUpload) {
  MP_SKIP_UNLESS_ROOT("needs root for namespaces and eBPF");
  auto net = test::TestNetwork::create();
  ASSERT_TRUE(net.has_value()) << net.error().message();
  auto daemon = start_daemon({{"--iface", net->host_if(), "--enable-traffic"}, true, {}});
  ASSERT_TRUE(daemon);
  ASSERT_TRUE(daemon->wait_for_line(kPolicyListening)) << daemon->stderr_text();
  const auto port = daemon->port();
  auto wan = net->add_wan_address();
  ASSERT_TRUE(wan.has_value()) << wan.error().message();
  auto sink = test::TcpSink::open(*wan);
  ASSERT_TRUE(sink.has_value()) << sink.error().message();
  const auto device = mac_text(net->ns_mac());
  using std::chrono::duration;
  using namespace std::chrono_literals;

  // Twice the classifier's smallest bucket (1 MiB), so half of it has to wait for tokens.
  constexpr std::size_t kUpload = 2 * 1024 * 1024;
  constexpr std::uint64_t kLimitBytesPerSecond = 500'000;
  const auto send = [&](std::size_t bytes, std::chrono::milliseconds stall_limit) {
    auto outcome = test::upload_from_ns(*net, *wan, (*sink)->port(), bytes, stall_limit);
    EXPECT_TRUE(outcome.has_value()) << outcome.error().message();
    return outcome.value_or(test::UploadOutcome{});
  };

  const auto free_run = send(kUpload, 30s);
  ASSERT_TRUE(free_run.delivered);

  const auto limited = plan_and_apply(
      port,
      mutation(0, "limit",
               nlohmann::ordered_json::array({{{"device", {{"kind", "mac"}, {"value", device}}},
                                               {"rateLimit",
                                                {{"enabled", true},
                                                 {"uploadBitsPerSecond", 8 * kLimitBytesPerSecond},
                                                 {"downloadBitsPerSecond", 0}}}}})));
  ASSERT_EQ(limited.status, 200) << limited.body.dump();
  const auto limited_run = send(kUpload, 60s);
  ASSERT_TRUE(limited_run.delivered);
  const double free_seconds = duration<double>(free_run.elapsed).count();
  const double limited_seconds = duration<double>(limited_run.elapsed).count();
  // The megabyte past the bucket cannot go faster than the limit (headers and retransmissions
  // make it slower still); 10% off for the clocks' granularity.
  const double floor_seconds =
      0.9 * static_cast<double>(kUpload - 1024 * 1024) / kLimitBytesPerSecond;
  std::printf("upload of %zu bytes: unlimited %.3f s, limited to %llu B/s %.3f s\n", kUpload,
              free_seconds, static_cast<unsigned long long>(kLimitBytesPerSecond), limited_seconds);
  EXPECT_GE(limited_seconds, floor_seconds)
      << "limited upload took " << limited_seconds << " s, unlimited " << free_seconds << " s";
  EXPECT_GE(limited_seconds, 3 * free_seconds)
      << "limited upload took " << limited_seconds << " s, unlimited " << free_seconds << " s";

  // The same owner's policies become a 300,000-byte daily quota that blocks: the upload stops
  // once the device's WAN total crosses it. The packet that crosses it passes, and packets of
  // up to 64 KiB (segmentation offload) handled at that instant on two CPUs may both pass.
  constexpr std::uint64_t kQuotaBytes = 300'000;
  const auto quota = plan_and_apply(
      port,
      mutation(1, "quota",
               nlohmann::ordered_json::array({{{"device", {{"kind", "mac"}, {"value", device}}},
                                               {"quota",
                                                {{"enabled", true},
                                                 {"period", "day"},
                                                 {"limitBytes", kQuotaBytes},
                                                 {"action", "block"}}}}})));
  ASSERT_EQ(quota.status, 200) << quota.body.dump();
  const std::size_t before_block = (*sink)->received();
  const auto blocked_run = send(kUpload, 3s);
  EXPECT_FALSE(blocked_run.delivered);
  const std::size_t got = (*sink)->received() - before_block;
  EXPECT_GT(got, 0u) << "the quota's allowance passes";
  EXPECT_LE(got, kQuotaBytes + 2 * 64 * 1024);
  std::vector<OwnedFd> fds;
  const auto blocks = daemon_map<std::uint8_t>(net->host_if(), "WEMB_QUOTA_BLK", fds);
  const auto flag = blocks.lookup(net->ns_mac());
  ASSERT_TRUE(flag.has_value());
  EXPECT_EQ(*flag, std::optional<std::uint8_t>(1));

  // Rolling the quota back (to the rate limit, whose 1 MiB bucket holds the next upload) lifts
  // the block: a new upload arrives whole.
  const auto rolled = call(port, "POST", "/api/v1/policies/rollback", R"({"revision":1})");
  ASSERT_EQ(rolled.status, 200) << rolled.body.dump();
  EXPECT_EQ(rolled.body["data"]["revision"], 1);
  EXPECT_EQ(blocks.keys()->size(), 0u);
  EXPECT_TRUE(send(256 * 1024, 30s).delivered);
  test::stop_orderly(*daemon);
}

// A network reload deletes the LAN bridge and creates it again; the classifiers go with the old
// interface. The daemon reports the gap in health, puts the classifiers back on the new
// interface, and the limit kept in its maps acts again. Stopping while the interface is gone
// finds nothing to detach and logs no error for it.
TEST(PolicyApi, ALimitActsAgainOnARecreatedInterface) {
  MP_SKIP_UNLESS_ROOT("needs root for namespaces and eBPF");
  struct Case {
    const char* name;
    std::vector<std::string> backend;
  };
  const Case cases[] = {
      {"tcx links (auto)", {}},
      {"netlink filters", {"--tc-backend", "netlink"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto net = test::TestNetwork::create();
    ASSERT_TRUE(net.has_value()) << net.error().message();
    std::vector<std::string> arguments = {"--iface", net->host_if(), "--enable-traffic"};
    arguments.insert(arguments.end(), c.backend.begin(), c.backend.end());
    auto daemon = start_daemon({arguments, true, {}});
    ASSERT_TRUE(daemon);
    ASSERT_TRUE(daemon->wait_for_line(kPolicyListening)) << daemon->stderr_text();
    const auto port = daemon->port();
    auto wan = net->add_wan_address();
    ASSERT_TRUE(wan.has_value()) << wan.error().message();
    auto sink = test::TcpSink::open(*wan);
    ASSERT_TRUE(sink.has_value()) << sink.error().message();

    const auto limited = limit_uploads(port, net->ns_mac());
    ASSERT_EQ(limited.status, 200) << limited.body.dump();

    nlohmann::ordered_json health;
    const auto health_is = [&](const std::string& state) {
      health = call(port, "GET", "/api/v1/system/health").body;
      return health["data"]["state"] == state;
    };
    ASSERT_TRUE(net->delete_pair());
    ASSERT_TRUE(test::eventually([&] { return health_is("degraded"); })) << health.dump();
    EXPECT_EQ(health["data"]["dataPlane"], "unavailable");
    ASSERT_EQ(health["data"]["reasons"].size(), 1u) << health.dump();
    EXPECT_NE(health["data"]["reasons"][0].get<std::string>().find(net->host_if()),
              std::string::npos)
        << health.dump();
    EXPECT_TRUE(daemon->wait_for_line("Interface " + net->host_if() + " disappeared"));

    ASSERT_TRUE(net->recreate_pair());
    ASSERT_TRUE(test::eventually([&] { return health_is("healthy"); })) << health.dump();
    EXPECT_EQ(health["data"]["dataPlane"], "ready");

    ASSERT_NO_FATAL_FAILURE(expect_upload_limited(*net, *wan, (*sink)->port()));

    ASSERT_TRUE(net->delete_pair());
    ASSERT_TRUE(test::eventually([&] { return health_is("degraded"); })) << health.dump();
    daemon->send_signal(SIGINT);
    const auto exit = daemon->wait_exit();
    EXPECT_TRUE(exit.exited);
    EXPECT_EQ(exit.code, 0) << exit.stderr_text;
    std::istringstream lines(exit.stderr_text);
    for (std::string line; std::getline(lines, line);) {
      if (line.find("disappeared") != std::string::npos) continue;
      EXPECT_EQ(line.find("[ERROR"), std::string::npos) << line;
      EXPECT_EQ(line.find("[WARN"), std::string::npos) << line;
    }
  }
}

// Another tool takes our classifiers off their hooks while the interface stays: a tc tool that
// deletes and recreates the clsact qdisc takes both netlink filters with it; a tc or bpftool
// user removes one filter or detaches one tcx link. The daemon notices within about a second,
// says so once, attaches both again as at start-up, and the limit kept in its maps acts again.
// The stop finds only the new attachments and logs no error. A look that straddles the deletion
// of the qdisc sees the egress filter gone and not yet the ingress one: it names only the egress
// classifier lost, and the attach right after it puts both back and names both.
TEST(PolicyApi, ALimitActsAgainAfterItsClassifierIsRemoved) {
  MP_SKIP_UNLESS_ROOT("needs root for namespaces and eBPF");
  struct Case {
    const char* name;
    std::vector<std::string> backend;
    std::function<Result<void>(const std::string& iface)> remove;
    const char* lost;  // what the daemon says the interface lost, and has again
    const char* lost_seen_by_a_straddling_look;  // or what a look straddling the removal saw
  };
  const auto delete_ingress_filter = [](const std::string& iface) -> Result<void> {
    const auto filters = test::tc_filters_shown(iface, TcHook::ingress);
    if (filters.size() != 1) return fail("expected one ingress filter");
    auto deleted = test::run_checked({"tc", "filter", "del", "dev", iface, "ingress", "pref",
                                      std::to_string(filters[0].priority)});
    if (!deleted) return std::unexpected(deleted.error());
    return {};
  };
  const Case cases[] = {
      {"netlink: the clsact qdisc is deleted",
       {"--tc-backend", "netlink"},
       [](const std::string& iface) -> Result<void> {
         auto deleted = test::run_checked({"tc", "qdisc", "del", "dev", iface, "clsact"});
         if (!deleted) return std::unexpected(deleted.error());
         return {};
       },
       "ingress and egress classifiers",
       "egress classifier"},
      {"netlink: the ingress filter is deleted",
       {"--tc-backend", "netlink"},
       delete_ingress_filter,
       "ingress classifier",
       "ingress classifier"},
      {"tcx (auto): the ingress link is detached",
       {},
       [](const std::string& iface) {
         return test::detach_tcx_link(iface, TcHook::ingress, "wemb_ingress");
       },
       "ingress classifier",
       "ingress classifier"},
  };
  // One network for the whole table: each row's stop must leave the hooks empty.
  auto net = test::TestNetwork::create();
  ASSERT_TRUE(net.has_value()) << net.error().message();
  const auto& iface = net->host_if();
  auto wan = net->add_wan_address();
  ASSERT_TRUE(wan.has_value()) << wan.error().message();
  auto sink = test::TcpSink::open(*wan);
  ASSERT_TRUE(sink.has_value()) << sink.error().message();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> arguments = {"--iface", iface, "--enable-traffic"};
    arguments.insert(arguments.end(), c.backend.begin(), c.backend.end());
    auto daemon = start_daemon({arguments, true, {}});
    ASSERT_TRUE(daemon);
    ASSERT_TRUE(daemon->wait_for_line(kPolicyListening)) << daemon->stderr_text();
    const auto port = daemon->port();

    const auto limited = limit_uploads(port, net->ns_mac());
    ASSERT_EQ(limited.status, 200) << limited.body.dump();

    ASSERT_TRUE(c.remove(iface));
    const auto lost_line = [&](const char* lost) {
      return fmt::format(
          "[ERROR marrowtide_pellmoray::ebpf::shared] Interface {} lost its {}: its traffic is not "
          "counted, limited or captured until the classifiers are attached again",
          iface, lost);
    };
    const std::vector<std::string> lost_lines_allowed = {
        lost_line(c.lost), lost_line(c.lost_seen_by_a_straddling_look)};
    EXPECT_TRUE(daemon->wait_for_line(
        fmt::format("[ERROR marrowtide_pellmoray::ebpf::shared] Interface {} lost its ", iface)))
        << daemon->stderr_text();
    EXPECT_TRUE(daemon->wait_for_line(
        fmt::format("[INFO  marrowtide_pellmoray::ebpf::shared] Interface {} has its {} again: "
                    "classifiers attached again",
                    iface, c.lost)))
        << daemon->stderr_text();
    nlohmann::ordered_json health;
    EXPECT_TRUE(test::eventually([&] {
      health = call(port, "GET", "/api/v1/system/health").body;
      return health["data"]["state"] == "healthy";
    })) << health.dump();
    EXPECT_EQ(health["data"]["dataPlane"], "ready");
    EXPECT_EQ(health["data"]["reasons"], nlohmann::ordered_json::array());

    ASSERT_NO_FATAL_FAILURE(expect_upload_limited(*net, *wan, (*sink)->port()));

    test::stop_orderly(*daemon);
    const auto stderr_text = daemon->stderr_text();
    std::istringstream lines(stderr_text);
    int lost_lines = 0;
    for (std::string line; std::getline(lines, line);) {
      if (std::ranges::find(lost_lines_allowed, line) != lost_lines_allowed.end()) {
        ++lost_lines;
        continue;
      }
      EXPECT_EQ(line.find("[ERROR"), std::string::npos) << line;
      EXPECT_EQ(line.find("[WARN"), std::string::npos) << line;
    }
    EXPECT_EQ(lost_lines, 1) << stderr_text;
    for (auto hook : {TcHook::ingress, TcHook::egress}) {
      EXPECT_TRUE(test::tc_filters_shown(iface, hook).empty());
      EXPECT_TRUE(test::tcx_program_names(iface, hook).empty());
    }
  }
}

}  // namespace policy_api_test
}  // namespace mp

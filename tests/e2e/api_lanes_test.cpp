// Route families that wait for something of their own (the policy engine's lock, the DNS record
// file) must never hold the threads the other routes need: while clients loop persists of
// 10,000 DNS records and applies of 1,024-device policy sets, the other routes answer as fast
// as ever and health still answers. bench/api_lanes.cpp gives the figures.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "e2e/daemon_steps.hpp"
#include "support/api_load.hpp"
#include "support/netns.hpp"
#include "support/temp_dir.hpp"

namespace mp::api_lanes_test {

using test::DaemonLaunch;
using test::start_daemon;

// Idle, these routes answer in well under a millisecond; waiting behind the loaded families they
// took over a second at the median. The bound leaves room for a slow, busy machine.
constexpr double kMedianBoundMs = 500;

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

}  // namespace mp::api_lanes_test

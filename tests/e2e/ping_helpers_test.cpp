// The test network's ping helpers on a path that loses what a loaded machine may lose: a step
// that needs the path still gets through, and a test that counts echo requests expects those
// that reached the host side, whatever came back.

#include <gtest/gtest.h>

#include <string>

#include <fmt/format.h>

#include "support/echo_requests.hpp"
#include "support/netns.hpp"

namespace mp::test {
namespace {

// Makes the namespace lose what `fault` says from now on (an nft table, {0} the namespace
// device's name; empty: nothing), with its neighbour cache emptied so that the next packet
// resolves the host side's address again.
::testing::AssertionResult arm(const TestNetwork& net, const std::string& fault) {
  for (const auto& step : {net.exec({"nft", "flush", "ruleset"}),
                           net.exec({"ip", "neigh", "flush", "dev", net.ns_if()})}) {
    if (step.exit_code != 0) return ::testing::AssertionFailure() << step.stderr_text;
  }
  if (fault.empty()) return ::testing::AssertionSuccess();
  const auto armed = net.exec({"nft", fmt::format(fmt::runtime(fault), net.ns_if())});
  if (armed.exit_code != 0) return ::testing::AssertionFailure() << armed.stderr_text;
  return ::testing::AssertionSuccess();
}

TEST(PingHelpers, GetThroughALostRequestOrReplyOrASlowResolutionAndCountWhatArrived) {
  MP_SKIP_UNLESS_ROOT("needs root for namespaces and packet sockets");
  struct Row {
    const char* name;
    const char* fault;
    int arrived;  // of five echo requests sent
  };
  const Row rows[] = {
      {"nothing lost", "", 5},
      {"the first reply lost",
       "table inet fault {{ chain in {{ type filter hook input priority 0; "
       "icmp type echo-reply numgen inc mod 1000 < 1 drop; }}; }}",
       5},
      // Diverted to the namespace's loopback device, where it dies: the sender saw it go out.
      {"the first request lost on the way",
       "table netdev fault {{ chain out {{ type filter hook egress device \"{0}\" priority 0; "
       "icmp type echo-request numgen inc mod 1000 < 1 fwd to \"lo\"; }}; }}",
       4},
      // With solicitations 1.5 s apart (set below), the first requests wait 3 s for the host
      // side's address: longer than a single ping waits for its reply.
      {"the first two address resolution requests lost",
       "table arp fault {{ chain out {{ type filter hook output priority 0; "
       "arp operation request numgen inc mod 1000 < 2 drop; }}; }}",
       5},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto net = TestNetwork::create();
    ASSERT_TRUE(net) << net.error().message();
    const auto slower = net->exec(
        {"sysctl", "-w", fmt::format("net.ipv4.neigh.{}.retrans_time_ms=1500", net->ns_if())});
    ASSERT_EQ(slower.exit_code, 0) << slower.stderr_text;

    ASSERT_TRUE(arm(*net, row.fault));
    const auto answered = net->ping_until_answered();
    ASSERT_TRUE(answered) << answered.error().message();
    if (*row.fault != '\0') {
      EXPECT_GT(answered->transmitted, 1) << "the first try was lost";
    }

    ASSERT_TRUE(arm(*net, row.fault));
    auto pings = EchoRequests::open(*net, 100);
    ASSERT_TRUE(pings) << pings.error().message();
    const auto sent = pings->send(5);
    ASSERT_TRUE(sent) << sent.error().message();
    EXPECT_EQ(pings->arrived(), row.arrived);
    EXPECT_EQ(pings->arrived_bytes(), row.arrived * 128u);
  }
}

}  // namespace
}  // namespace mp::test

/*
 * Table-driven checks of the per-device quota. Thresholds are held per period in WEMB_QUOTA_LIM,
 * the block flag in WEMB_QUOTA_BLK, and the WAN total comes from host A's WEMB_TRAFFIC counters.
 * Each case resets the plane, seeds whichever of the three maps it names, and runs UDP frames from
 * host A through ingress or to host A through egress. It then compares the verdicts, the flag and
 * the whole traffic table. A second test shows that the flag comes back from traffic alone while
 * the total still reaches the threshold.
 */
#include <gtest/gtest.h>

#include "dataplane/table_support.hpp"

namespace mp::test {
namespace {

constexpr std::uint64_t kMax = kNoThreshold;

// Six period slots, all kMax except the one indexed by a WEMB_QUOTA_* constant. For example,
// only(WEMB_QUOTA_HOUR, 1000) limits the hour slot alone.
QuotaThresholds only(std::size_t period, std::uint64_t threshold) {
  QuotaThresholds q{{kMax, kMax, kMax, kMax, kMax, kMax}};
  q.thresholds[period] = threshold;
  return q;
}

enum class Peer { kInternet, kLan };

// A nullopt in thresholds, before or flag_before means that map entry is not written. A nullopt
// flag_after means no flag entry is expected afterwards. An empty counters_after means the traffic
// table must be empty.
struct QuotaCase {
  std::string name;
  Hook hook;
  Peer peer;
  std::optional<QuotaThresholds> thresholds;
  std::optional<TrafficCounters> before;  // host A's counters when the packets arrive
  std::optional<std::uint8_t> flag_before;
  std::vector<std::size_t> ip_lengths;
  std::vector<int> verdicts;
  std::optional<std::uint8_t> flag_after;
  std::vector<DeviceCounters> counters_after;  // all of WEMB_TRAFFIC
};

TEST(Quota, ThresholdsBlockWanTrafficAndSpareTheLan) {
  MP_REQUIRE_ROOT();
  MP_ASSERT_OK_AND_ASSIGN(plane, Dataplane::load());

  // The check uses the total before the packet. In the second case the total is 500, below 1000,
  // so the first 600-byte packet passes and raises the total to 1100. At 1100 the next packet is
  // dropped, the flag is set, and the dropped packet is not counted. In the saturation case kMax
  // plus kMax stays at kMax, which is at least kMax - 1, so the packet is dropped.
  const std::vector<QuotaCase> cases = {
      {"a threshold equal to the WAN total blocks the next WAN packet",
       Hook::kIngress,
       Peer::kInternet,
       only(WEMB_QUOTA_LIFETIME, 1000),
       TrafficCounters{0, 0, 1000, 0},
       std::nullopt,
       {100},
       {kDrop},
       1,
       {{.mac = kHostA, .wan_tx = 1000}}},
      {"the packet that reaches the threshold passes, the next is dropped",
       Hook::kIngress,
       Peer::kInternet,
       only(WEMB_QUOTA_HOUR, 1000),
       TrafficCounters{0, 0, 500, 0},
       std::nullopt,
       {600, 600},
       {kNoVerdict, kDrop},
       1,
       {{.mac = kHostA, .wan_tx = 1100}}},
      {"the WAN total adds both directions",
       Hook::kEgress,
       Peer::kInternet,
       only(WEMB_QUOTA_DAY, 1000),
       TrafficCounters{5000, 5000, 600, 400},
       std::nullopt,
       {100},
       {kDrop},
       1,
       {{.mac = kHostA, .lan_tx = 5000, .lan_rx = 5000, .wan_tx = 600, .wan_rx = 400}}},
      {"LAN bytes do not count toward the quota",
       Hook::kIngress,
       Peer::kInternet,
       only(WEMB_QUOTA_MINUTE, 1000),
       TrafficCounters{5000, 5000, 0, 0},
       std::nullopt,
       {100},
       {kNoVerdict},
       std::nullopt,
       {{.mac = kHostA, .lan_tx = 5000, .lan_rx = 5000, .wan_tx = 100}}},
      {"a threshold of 0 blocks at once",
       Hook::kIngress,
       Peer::kInternet,
       only(WEMB_QUOTA_WEEK, 0),
       std::nullopt,
       std::nullopt,
       {100},
       {kDrop},
       1,
       {}},
      {"slots at the u64 maximum never block",
       Hook::kIngress,
       Peer::kInternet,
       QuotaThresholds{{kMax, kMax, kMax, kMax, kMax, kMax}},
       TrafficCounters{0, 0, kMax - 200, 100},
       std::nullopt,
       {100},
       {kNoVerdict},
       std::nullopt,
       {{.mac = kHostA, .wan_tx = kMax - 100, .wan_rx = 100}}},
      {"the WAN total saturates instead of wrapping",
       Hook::kIngress,
       Peer::kInternet,
       only(WEMB_QUOTA_MONTH, kMax - 1),
       TrafficCounters{0, 0, kMax, kMax},
       std::nullopt,
       {100},
       {kDrop},
       1,
       {{.mac = kHostA, .wan_tx = kMax, .wan_rx = kMax}}},
      {"a blocked device loses its downloads too",
       Hook::kEgress,
       Peer::kInternet,
       std::nullopt,
       std::nullopt,
       1,
       {100, 100},
       {kDrop, kDrop},
       1,
       {}},
      {"a blocked device keeps its LAN traffic, counted",
       Hook::kIngress,
       Peer::kLan,
       only(WEMB_QUOTA_LIFETIME, 0),
       std::nullopt,
       1,
       {100},
       {kNoVerdict},
       1,
       {{.mac = kHostA, .lan_tx = 100}, {.mac = kHostB, .lan_rx = 100}}},
      {"a block flag of 0 does not block",
       Hook::kIngress,
       Peer::kInternet,
       std::nullopt,
       std::nullopt,
       0,
       {100},
       {kNoVerdict},
       0,
       {{.mac = kHostA, .wan_tx = 100}}},
      {"a set flag blocks whatever the thresholds say",
       Hook::kIngress,
       Peer::kInternet,
       QuotaThresholds{{kMax, kMax, kMax, kMax, kMax, kMax}},
       std::nullopt,
       1,
       {100},
       {kDrop},
       1,
       {}},
  };

  // A reset before each case keeps map entries from one case out of the next; the LAN subnets are
  // set so the peer's address decides whether bytes count as LAN or WAN.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MP_ASSERT_OK(plane.reset());
    MP_ASSERT_OK(plane.enable(true, false));
    MP_ASSERT_OK(plane.set_ipv4_subnets(lan_ipv4()));
    if (c.thresholds) MP_ASSERT_OK(plane.quota_lim.update(kHostA, *c.thresholds));
    if (c.before) MP_ASSERT_OK(plane.traffic.update(kHostA, *c.before));
    if (c.flag_before) MP_ASSERT_OK(plane.quota_blk.update(kHostA, *c.flag_before));

    // Ingress carries host A's uploads; egress frames are built the other way round, addressed to
    // host A.
    const bool upload = c.hook == Hook::kIngress;
    const MacAddress& peer_mac = c.peer == Peer::kLan ? kHostB : kRouter;
    const std::string& peer_ip = c.peer == Peer::kLan ? kHostBIp : kInternetIp;
    std::vector<int> verdicts;
    for (std::size_t length : c.ip_lengths) {
      const auto frame = upload ? ipv4_udp(kHostA, peer_mac, kHostAIp, peer_ip, length)
                                : ipv4_udp(peer_mac, kHostA, peer_ip, kHostAIp, length);
      MP_ASSERT_OK_AND_ASSIGN(verdict, plane.run(c.hook, frame));
      verdicts.push_back(verdict);
    }
    EXPECT_EQ(verdicts, c.verdicts);

    MP_ASSERT_OK_AND_ASSIGN(flag, plane.quota_blk.lookup(kHostA));
    EXPECT_EQ(flag, c.flag_after);
    // The whole table is compared as text, so a stray entry for any device also fails the case.
    MP_ASSERT_OK_AND_ASSIGN(counted, traffic_text(plane));
    EXPECT_EQ(counted, expected_text(c.counters_after));
  }
}

TEST(Quota, DeletedFlagIsSetAgainWhileTheThresholdHolds) {
  MP_REQUIRE_ROOT();
  MP_ASSERT_OK_AND_ASSIGN(plane, Dataplane::load());
  MP_ASSERT_OK(plane.enable(true, false));
  MP_ASSERT_OK(plane.set_ipv4_subnets(lan_ipv4()));
  MP_ASSERT_OK(plane.quota_lim.update(kHostA, only(WEMB_QUOTA_DAY, 100)));
  // Threshold 100 on the day slot: the first 100-byte upload sees a total of 0 and passes,
  // bringing the total to 100; the second sees 100 and is dropped.
  const auto upload = ipv4_udp(kHostA, kRouter, kHostAIp, kInternetIp, 100);

  MP_ASSERT_OK_AND_ASSIGN(first, plane.run(Hook::kIngress, upload));
  MP_ASSERT_OK_AND_ASSIGN(second, plane.run(Hook::kIngress, upload));
  EXPECT_EQ(first, kNoVerdict);
  EXPECT_EQ(second, kDrop);

  // Deleting the flag does not unblock: the next packet checks the threshold again and sets the
  // flag once more.
  MP_ASSERT_OK(plane.quota_blk.clear());
  MP_ASSERT_OK_AND_ASSIGN(after_clear, plane.run(Hook::kIngress, upload));
  EXPECT_EQ(after_clear, kDrop) << "the total still reaches the threshold";
  MP_ASSERT_OK_AND_ASSIGN(flag, plane.quota_blk.lookup(kHostA));
  EXPECT_EQ(flag, std::optional<std::uint8_t>(1));

  // A policy write that raises the threshold and clears the flags lets traffic through again.
  MP_ASSERT_OK(plane.quota_lim.update(kHostA, only(WEMB_QUOTA_DAY, 1000)));
  // Both steps are needed. Clearing alone re-blocks, as shown above, and a flag that is left set
  // blocks whatever the thresholds say.
  MP_ASSERT_OK(plane.quota_blk.clear());
  MP_ASSERT_OK_AND_ASSIGN(lifted, plane.run(Hook::kIngress, upload));
  EXPECT_EQ(lifted, kNoVerdict);
}

}  // namespace
}  // namespace mp::test

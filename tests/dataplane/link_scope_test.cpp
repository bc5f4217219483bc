#include <gtest/gtest.h>

#include "dataplane/table_support.hpp"

namespace mp::test {
namespace {

// Group addresses: broadcast and the multicast MACs that IPv4 and IPv6 group addresses map to.
const MacAddress kBroadcastMac{0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
const MacAddress kMdns4Mac{0x01, 0x00, 0x5e, 0x00, 0x00, 0xfb};
const MacAddress kSsdpMac{0x01, 0x00, 0x5e, 0x7f, 0xff, 0xfa};
const MacAddress kMdns6Mac{0x33, 0x33, 0x00, 0x00, 0x00, 0xfb};

struct LinkScopeCase {
  std::string name;
  std::vector<std::uint8_t> frame;  // sent by host A on the ingress hook
  std::vector<DeviceCounters> counters;
  bool enforced = false;  // a WAN upload: host A's empty bucket and block flag drop it
};

std::vector<std::uint8_t> udp4_from_a(const MacAddress& dst_mac, const std::string& src,
                                      const std::string& dst) {
  return Frame().eth(kHostA, dst_mac).ipv4(src, dst).udp(5353, 5353).payload(72).bytes();
}

std::vector<std::uint8_t> udp6_from_a(const MacAddress& dst_mac, const std::string& src,
                                      const std::string& dst) {
  return Frame().eth(kHostA, dst_mac).ipv6(src, dst).udp(5353, 5353).payload(52).bytes();
}

// Multicast, broadcast and link-local destinations never leave the link: whatever the subnets
// say they are LAN traffic, never limited or blocked, and a group MAC is never a device. Host A
// has an empty upload bucket and a set block flag in every row, so any WAN enforcement would
// drop the frame; the last rows show that it does for a real WAN destination.
TEST(LinkScope, GroupAndLinkLocalDestinationsAreLanAndNeverEnforced) {
  MP_REQUIRE_ROOT();
  MP_ASSERT_OK_AND_ASSIGN(plane, Dataplane::load());

  const std::vector<LinkScopeCase> cases = {
      {"mDNS to 224.0.0.251 is the sender's LAN upload",
       udp4_from_a(kMdns4Mac, kHostAIp, "224.0.0.251"),
       {{.mac = kHostA, .lan_tx = 100}}},
      {"SSDP to 239.255.255.250 is the sender's LAN upload",
       udp4_from_a(kSsdpMac, kHostAIp, "239.255.255.250"),
       {{.mac = kHostA, .lan_tx = 100}}},
      {"the top of 224.0.0.0/4 is multicast too",
       udp4_from_a(kMdns4Mac, kHostAIp, "239.255.255.255"),
       {{.mac = kHostA, .lan_tx = 100}}},
      {"the limited broadcast is the sender's LAN upload",
       udp4_from_a(kBroadcastMac, kHostAIp, "255.255.255.255"),
       {{.mac = kHostA, .lan_tx = 100}}},
      {"a DHCP discover from 0.0.0.0 counts for nobody",
       udp4_from_a(kBroadcastMac, "0.0.0.0", "255.255.255.255"),
       {}},
      {"a group MAC gets no entry even for a local address",
       udp4_from_a(kBroadcastMac, kHostAIp, kHostBIp),
       {{.mac = kHostA, .lan_tx = 100}}},
      {"mDNS to ff02::fb is the sender's LAN upload",
       udp6_from_a(kMdns6Mac, kHostAIp6, "ff02::fb"),
       {{.mac = kHostA, .lan_tx = 100}}},
      {"a global-scope multicast group stays on the link too",
       udp6_from_a(kMdns6Mac, kHostAIp6, "ff0e::1"),
       {{.mac = kHostA, .lan_tx = 100}}},
      {"link-local to link-local is LAN traffic of both ends",
       udp6_from_a(kRouter, "fe80::a", "fe80::1"),
       {{.mac = kHostA, .lan_tx = 100}, {.mac = kRouter, .lan_rx = 100}}},
      {"the top of fe80::/10 is link-local",
       udp6_from_a(kRouter, kHostAIp6, "febf:ffff::1"),
       {{.mac = kHostA, .lan_tx = 100}, {.mac = kRouter, .lan_rx = 100}}},
      {"fec0:: is past fe80::/10: a WAN upload, blocked",
       udp6_from_a(kRouter, kHostAIp6, "fec0::1"),
       {},
       true},
      {"223.255.255.255 is below 224.0.0.0/4: a WAN upload, blocked",
       udp4_from_a(kRouter, kHostAIp, "223.255.255.255"),
       {},
       true},
      {"a unicast Internet address is a WAN upload, blocked",
       udp4_from_a(kRouter, kHostAIp, kInternetIp),
       {},
       true},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MP_ASSERT_OK(plane.reset());
    MP_ASSERT_OK(plane.enable(true, false));
    MP_ASSERT_OK(plane.set_ipv4_subnets(lan_ipv4()));
    MP_ASSERT_OK(plane.set_ipv6_subnets(lan_ipv6()));
    MP_ASSERT_OK(plane.rate_limit.update(kHostA, RateLimitEntry{1, 1}));
    const std::uint64_t future = monotonic_now_ns() + 3600ULL * 1'000'000'000ULL;
    MP_ASSERT_OK(plane.buckets.update(kHostA, TokenBucketState{0, 0, future, future}));
    MP_ASSERT_OK(plane.quota_blk.update(kHostA, 1));

    MP_ASSERT_OK_AND_ASSIGN(verdict, plane.run(Hook::kIngress, c.frame));
    EXPECT_EQ(verdict, c.enforced ? kDrop : kNoVerdict);
    MP_ASSERT_OK_AND_ASSIGN(counted, traffic_text(plane));
    EXPECT_EQ(counted, expected_text(c.counters));
  }
}

}  // namespace
}  // namespace mp::test

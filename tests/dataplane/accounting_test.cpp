/*
 * Loads the classifier, runs crafted Ethernet frames through it, and checks the per-device byte
 * counters it leaves in the traffic map. The first test is table-driven: every case resets the
 * plane, sets the traffic module and the LAN subnets, runs its frame on one hook `repeat` times,
 * and compares the whole map with the expected entries. The second fills the map with devices
 * first, so it can check that a new device is skipped until an entry is removed. The third starts
 * the first packet of each new device on several CPUs at once, using a barrier, and checks that
 * every copy is counted.
 */
#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <barrier>
#include <thread>

#include <gtest/gtest.h>

#include "dataplane/table_support.hpp"

namespace mp::test {
namespace {

// Fields after `counters` have defaults, so a row can end after its counters. Aggregate
// initialisation is positional, though: a row that sets `repeat` must also spell out ipv4, ipv6
// and traffic_on, as the "repeated packets" row does. In `counters`, an empty list means the map
// must have no entry at all.
struct AccountingCase {
  std::string name;
  Hook hook;
  std::vector<std::uint8_t> frame;
  std::vector<DeviceCounters> counters;  // all of WEMB_TRAFFIC afterwards
  std::vector<Ipv4Subnet> ipv4 = lan_ipv4();
  std::vector<Ipv6Subnet> ipv6 = lan_ipv6();
  bool traffic_on = true;
  std::uint32_t repeat = 1;
};

// UDP from port 40000 to 443, sent from host A towards the router. With 100 payload bytes the IPv6
// payload length is 108 (8 for the UDP header plus 100), so the counted size is 148. A payload of
// 0 counts 48.
std::vector<std::uint8_t> ipv6_udp(const std::string& src, const std::string& dst,
                                   std::size_t payload) {
  return Frame().eth(kHostA, kRouter).ipv6(src, dst).udp(40000, 443).payload(payload).bytes();
}

TEST(Accounting, CountsEachPacketUnderTheRightDeviceAndSlot) {
  MP_REQUIRE_ROOT();
  MP_ASSERT_OK_AND_ASSIGN(plane, Dataplane::load());

  const auto upload = ipv4_udp(kHostA, kRouter, kHostAIp, kInternetIp, 60);
  // The IPv4 rows show how a size is chosen. With a header length of 5 (20 bytes), a total length
  // of 1500 and only 20 bytes after the header, the count is 40, the bytes actually present. A
  // total length of 28 followed by 26 bytes counts 28, so the padding is not counted. A total
  // length of 0 with 100 bytes counts 120. The repeated upload counts 3 × 60 = 180 on one entry.
  const std::vector<AccountingCase> cases = {
      {"LAN host to the Internet adds to its wan_tx",
       Hook::kIngress,
       upload,
       {{.mac = kHostA, .wan_tx = 60}}},
      {"Internet reply adds to the receiver's wan_rx",
       Hook::kEgress,
       ipv4_udp(kRouter, kHostA, kInternetIp, kHostAIp, 1500),
       {{.mac = kHostA, .wan_rx = 1500}}},
      {"LAN to LAN adds to sender lan_tx and receiver lan_rx",
       Hook::kIngress,
       ipv4_udp(kHostA, kHostB, kHostAIp, kHostBIp, 100),
       {{.mac = kHostA, .lan_tx = 100}, {.mac = kHostB, .lan_rx = 100}}},
      {"LAN to LAN seen on egress counts the same way",
       Hook::kEgress,
       ipv4_udp(kHostA, kHostB, kHostAIp, kHostBIp, 100),
       {{.mac = kHostA, .lan_tx = 100}, {.mac = kHostB, .lan_rx = 100}}},
      {"WAN to WAN is not counted",
       Hook::kIngress,
       ipv4_udp(kHostA, kRouter, kInternetIp, kOtherInternetIp, 100),
       {}},
      {"a WAN source on ingress counts only the local receiver",
       Hook::kIngress,
       ipv4_udp(kRouter, kHostA, kInternetIp, kHostAIp, 100),
       {{.mac = kHostA, .wan_rx = 100}}},
      {"repeated packets add up on the existing entry",
       Hook::kIngress,
       upload,
       {{.mac = kHostA, .wan_tx = 180}},
       lan_ipv4(),
       lan_ipv6(),
       true,
       3},
      {"a total length beyond the frame counts only the bytes present",
       Hook::kIngress,
       Frame().eth(kHostA, kRouter).ipv4(kHostAIp, kInternetIp, 5, 1500).payload(20).bytes(),
       {{.mac = kHostA, .wan_tx = 40}}},
      {"the total length is counted, not the Ethernet padding after it",
       Hook::kIngress,
       Frame().eth(kHostA, kRouter).ipv4(kHostAIp, kInternetIp, 5, 28).payload(26).bytes(),
       {{.mac = kHostA, .wan_tx = 28}}},
      {"a total length of 0 counts the bytes present",
       Hook::kIngress,
       Frame().eth(kHostA, kRouter).ipv4(kHostAIp, kInternetIp, 5, 0).payload(100).bytes(),
       {{.mac = kHostA, .wan_tx = 120}}},
      {"no IPv4 subnet: not counted", Hook::kIngress, upload, {}, {}},
      {"a disabled subnet slot is ignored",
       Hook::kIngress,
       upload,
       {},
       {{"192.168.1.0", "255.255.255.0", false}}},
      {"a later slot matches too",
       Hook::kIngress,
       upload,
       {{.mac = kHostA, .wan_tx = 60}},
       {{"10.0.0.0", "255.0.0.0"}, {"0.0.0.0", "0.0.0.0", false}, {"192.168.0.0", "255.255.0.0"}}},
      {"mask 0.0.0.0 makes every address local",
       Hook::kIngress,
       ipv4_udp(kHostA, kHostB, kInternetIp, kOtherInternetIp, 80),
       {{.mac = kHostA, .lan_tx = 80}, {.mac = kHostB, .lan_rx = 80}},
       {{"10.0.0.0", "0.0.0.0"}}},
      {"IPv6 upload counts payload length plus 40",
       Hook::kIngress,
       ipv6_udp(kHostAIp6, kInternetIp6, 100),
       {{.mac = kHostA, .wan_tx = 148}}},
      {"IPv6 payload length 0 counts 40",
       Hook::kIngress,
       Frame().eth(kHostA, kRouter).ipv6(kHostAIp6, kInternetIp6).bytes(),
       {{.mac = kHostA, .wan_tx = 40}}},
      {"IPv6 payload length 0 with bytes after the header counts the bytes present",
       Hook::kIngress,
       Frame().eth(kHostA, kRouter).ipv6(kHostAIp6, kInternetIp6, 0).payload(100).bytes(),
       {{.mac = kHostA, .wan_tx = 140}}},
      {"an IPv6 payload length beyond the frame counts only the bytes present",
       Hook::kIngress,
       Frame().eth(kHostA, kRouter).ipv6(kHostAIp6, kInternetIp6, 1400).payload(10).bytes(),
       {{.mac = kHostA, .wan_tx = 50}}},
      {"IPv6 extension headers are part of the payload length",
       Hook::kIngress,
       Frame()
           .eth(kHostA, kRouter)
           .ipv6(kHostAIp6, kInternetIp6)
           .ipv6_extension(0)
           .udp(1, 2)
           .bytes(),
       {{.mac = kHostA, .wan_tx = 56}}},
      {"IPv6 LAN to LAN",
       Hook::kEgress,
       Frame().eth(kHostB, kHostA).ipv6(kHostBIp6, kHostAIp6).payload(10).bytes(),
       {{.mac = kHostB, .lan_tx = 50}, {.mac = kHostA, .lan_rx = 50}}},
      {"IPv6 /60 matches the top 4 bits of byte 7",
       Hook::kIngress,
       ipv6_udp("fd00:0:0:1f::1", kInternetIp6, 0),
       {{.mac = kHostA, .wan_tx = 48}},
       lan_ipv4(),
       {{"fd00:0:0:10::", 60}}},
      {"IPv6 /60 refuses a different top nibble",
       Hook::kIngress,
       ipv6_udp("fd00:0:0:20::1", kInternetIp6, 0),
       {},
       lan_ipv4(),
       {{"fd00:0:0:10::", 60}}},
      {"IPv6 /128 matches its one address",
       Hook::kIngress,
       ipv6_udp(kHostAIp6, kInternetIp6, 0),
       {{.mac = kHostA, .wan_tx = 48}},
       lan_ipv4(),
       {{kHostAIp6, 128}}},
      {"IPv6 /64 compares the whole upper half",
       Hook::kIngress,
       ipv6_udp("fd00:1::ffff:ffff:ffff:ffff", "fd00:2::1", 0),
       {{.mac = kHostA, .wan_tx = 48}},
       lan_ipv4(),
       {{"fd00:1::", 64}}},
      {"IPv6 /65 looks at the first bit of the lower half",
       Hook::kIngress,
       ipv6_udp("fd00:1::8000:0:0:1", kInternetIp6, 0),
       {},
       lan_ipv4(),
       {{"fd00:1::", 65}}},
      {"IPv6 /1 matches the top bit only",
       Hook::kIngress,
       ipv6_udp("7fff::1", "8000::1", 0),
       {{.mac = kHostA, .wan_tx = 48}},
       lan_ipv4(),
       {{"::", 1}}},
      {"IPv6 prefix length 0 is ignored",
       Hook::kIngress,
       ipv6_udp(kInternetIp6, "2001:db8::2", 0),
       {},
       lan_ipv4(),
       {{"::", 0}}},
      {"IPv6 prefix length 129 is ignored",
       Hook::kIngress,
       ipv6_udp(kHostAIp6, kInternetIp6, 0),
       {},
       lan_ipv4(),
       {{kHostAIp6, 129}}},
      {"IPv6 disabled slot is ignored",
       Hook::kIngress,
       ipv6_udp(kHostAIp6, kInternetIp6, 0),
       {},
       lan_ipv4(),
       {{"fd00:1::", 64, false}}},
      {"ARP passes uncounted",
       Hook::kIngress,
       Frame().eth(kHostA, mac(0xff), kEtherArp).payload(28).bytes(),
       {}},
      {"traffic module off: nothing counted",
       Hook::kIngress,
       upload,
       {},
       lan_ipv4(),
       lan_ipv6(),
       false},
  };

  // Resetting before each case keeps entries and counts from an earlier case out of this one's
  // comparison. Subnets are set again even when the row keeps the defaults.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MP_ASSERT_OK(plane.reset());
    MP_ASSERT_OK(plane.enable(c.traffic_on, false));
    MP_ASSERT_OK(plane.set_ipv4_subnets(c.ipv4));
    MP_ASSERT_OK(plane.set_ipv6_subnets(c.ipv6));

    // Accounting never changes the verdict, so kNoVerdict is expected in every row, including the
    // rows where nothing is counted.
    MP_ASSERT_OK_AND_ASSIGN(verdict, plane.run(c.hook, c.frame, c.repeat));
    EXPECT_EQ(verdict, kNoVerdict);
    // Comparing the rendered text of the whole map also catches unexpected extra entries, not only
    // wrong or missing ones.
    MP_ASSERT_OK_AND_ASSIGN(counted, traffic_text(plane));
    EXPECT_EQ(counted, expected_text(c.counters));
  }
}

TEST(Accounting, FullCounterMapSkipsNewDevicesUntilOneIsDeleted) {
  MP_REQUIRE_ROOT();
  MP_ASSERT_OK_AND_ASSIGN(plane, Dataplane::load());
  MP_ASSERT_OK(plane.enable(true, false));
  MP_ASSERT_OK(plane.set_ipv4_subnets(lan_ipv4()));

  // 1024 devices known already; host A is one of them.
  MP_ASSERT_OK(plane.traffic.update(kHostA, TrafficCounters{}));
  // The loop starts at 1 because host A already holds one entry, so after it the map holds
  // WEMB_DEVICE_ENTRIES devices. Each `i` gives a distinct MAC built from its low three bytes.
  for (std::uint32_t i = 1; i < WEMB_DEVICE_ENTRIES; ++i) {
    const MacAddress other{0x06,
                           0,
                           0,
                           static_cast<std::uint8_t>(i >> 16),
                           static_cast<std::uint8_t>(i >> 8),
                           static_cast<std::uint8_t>(i)};
    MP_ASSERT_OK(plane.traffic.update(other, TrafficCounters{}));
  }

  const auto from_b = ipv4_udp(kHostB, kRouter, kHostBIp, kInternetIp, 100);
  // Host B has no entry and the map has no room. The packet still passes with no verdict, and no
  // entry is created for it.
  MP_ASSERT_OK_AND_ASSIGN(v1, plane.run(Hook::kIngress, from_b));
  EXPECT_EQ(v1, kNoVerdict);
  MP_ASSERT_OK_AND_ASSIGN(b_absent, plane.traffic.lookup(kHostB));
  EXPECT_FALSE(b_absent.has_value()) << "the 1025th device has no room";

  // Only host A's count is checked here; the verdict is not compared.
  MP_ASSERT_OK(plane.run(Hook::kIngress, ipv4_udp(kHostA, kRouter, kHostAIp, kInternetIp, 70)));
  MP_ASSERT_OK_AND_ASSIGN(a, plane.traffic.lookup(kHostA));
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->wan_tx_bytes, 70u) << "known devices keep counting";

  // Removing host A frees one entry, so the same frame from host B now creates B's entry with its
  // 100 bytes.
  MP_ASSERT_OK(plane.traffic.remove(kHostA));
  MP_ASSERT_OK(plane.run(Hook::kIngress, from_b));
  MP_ASSERT_OK_AND_ASSIGN(b, plane.traffic.lookup(kHostB));
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(b->wan_tx_bytes, 100u);
}

// The first packets of a new device on several CPUs at once: every CPU's bytes are counted, the
// one that creates the entry and those that find it created. One thread per CPU, each pinned to
// its CPU, runs one frame of the round's new MAC through the classifier right after a barrier.
TEST(Accounting, FirstPacketsOfANewDeviceOnEveryCpuAllCount) {
  MP_REQUIRE_ROOT();
  MP_ASSERT_OK_AND_ASSIGN(plane, Dataplane::load());
  MP_ASSERT_OK(plane.enable(true, false));
  MP_ASSERT_OK(plane.set_ipv4_subnets(lan_ipv4()));

  // Only CPUs in this process's affinity mask are used, so every worker can be pinned to the CPU
  // it is given.
  cpu_set_t allowed;
  ASSERT_EQ(sched_getaffinity(0, sizeof(allowed), &allowed), 0);
  std::vector<int> cpus;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &allowed)) cpus.push_back(cpu);
  }
  // On a one-CPU machine two threads share it: the race then comes only from preemption, but
  // every first packet must still be counted.
  if (cpus.size() == 1) cpus.push_back(cpus.front());

  // Each of the 300 rounds uses a fresh MAC, 06:00:00:00 followed by the round number in two
  // bytes. That way every round races on creating a new entry rather than on updating an existing
  // one.
  constexpr int kRounds = 300;
  constexpr std::uint64_t kLength = 100;
  const auto threads = static_cast<std::ptrdiff_t>(cpus.size());
  std::vector<std::vector<std::uint8_t>> frames;
  for (int round = 0; round < kRounds; ++round) {
    const MacAddress device{0x06,
                            0x00,
                            0x00,
                            0x00,
                            static_cast<std::uint8_t>(round >> 8),
                            static_cast<std::uint8_t>(round)};
    // All frames are built before the threads start, so the workers only read the vector.
    frames.push_back(ipv4_udp(device, kRouter, kHostAIp, kInternetIp, kLength));
  }

  // The barrier counts one arrival per worker. Every worker arrives once per round, so no thread
  // starts round r+1 until all of them have reached the barrier for it.
  std::barrier start(threads);
  std::atomic<int> failures{0};
  std::vector<std::thread> workers;
  for (int cpu : cpus) {
    workers.emplace_back([&, cpu] {
      cpu_set_t one;
      CPU_ZERO(&one);
      CPU_SET(cpu, &one);
      // Problems inside the workers are only counted in an atomic. They are checked after every
      // thread has joined.
      if (pthread_setaffinity_np(pthread_self(), sizeof(one), &one) != 0) failures.fetch_add(1);
      for (const auto& frame : frames) {
        start.arrive_and_wait();
        auto verdict = plane.run(Hook::kIngress, frame);
        if (!verdict || *verdict != kNoVerdict) failures.fetch_add(1);
      }
    });
  }
  for (auto& worker : workers) worker.join();
  ASSERT_EQ(failures.load(), 0) << "a pin or a test run failed";

  // The MACs are rebuilt exactly as above. Each round expects kLength for every worker thread:
  // with 4 CPUs that is 400, and on one CPU, where the thread list was doubled, it is 200.
  for (int round = 0; round < kRounds; ++round) {
    const MacAddress device{0x06,
                            0x00,
                            0x00,
                            0x00,
                            static_cast<std::uint8_t>(round >> 8),
                            static_cast<std::uint8_t>(round)};
    MP_ASSERT_OK_AND_ASSIGN(counters, plane.traffic.lookup(device));
    ASSERT_TRUE(counters.has_value()) << "round " << round;
    EXPECT_EQ(counters->wan_tx_bytes, kLength * cpus.size()) << "round " << round;
  }
}

}  // namespace
}  // namespace mp::test

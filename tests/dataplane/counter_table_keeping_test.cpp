#include <gtest/gtest.h>

#include <chrono>
#include <set>

#include "dataplane/table_support.hpp"
#include "modules/traffic/cycle/counter_table.hpp"
#include "modules/traffic/cycle/kernel_counter_table.hpp"
#include "modules/traffic/cycle/snapshot_reader.hpp"

namespace mp::test {
namespace {

constexpr std::size_t kCounterTableEntries = WEMB_DEVICE_ENTRIES;

// A source MAC forged for the n-th frame of a spray.
MacAddress forged(std::uint32_t n) {
  return {0x06,
          0xee,
          static_cast<std::uint8_t>(n >> 16),
          static_cast<std::uint8_t>(n >> 8),
          static_cast<std::uint8_t>(n),
          0x01};
}

QuotaThresholds day_threshold(std::uint64_t threshold) {
  QuotaThresholds q{
      {kNoThreshold, kNoThreshold, kNoThreshold, kNoThreshold, kNoThreshold, kNoThreshold}};
  q.thresholds[WEMB_QUOTA_DAY] = threshold;
  return q;
}

Result<TrafficSnapshot> read_table(const Dataplane& plane) {
  return read_counter_map(MapView<MacKey, TrafficCounters>(plane.traffic.fd(), plane.traffic.name(),
                                                           plane.traffic.max_entries()));
}

// The real classifier fills the real counter table from forged source MACs. Host A, which
// has a blocking quota that the engine set while it had no entry (a WAN total of 0 plus 3000
// bytes), goes uncounted and unblocked until the keeper, working through the real maps, makes
// room and gives it an entry: from then on it is counted and blocked at its threshold.
TEST(CounterTableKeeping, TheKeeperMakesRoomForADeviceAndItsQuotaActs) {
  MP_REQUIRE_ROOT();
  MP_ASSERT_OK_AND_ASSIGN(plane, Dataplane::load());
  MP_ASSERT_OK(plane.enable(true, false));
  MP_ASSERT_OK(plane.set_ipv4_subnets(lan_ipv4()));
  for (std::uint32_t n = 0; n < kCounterTableEntries + 100; ++n) {
    MP_ASSERT_OK(
        plane.run(Hook::kIngress, ipv4_udp(forged(n), kRouter, kHostBIp, kInternetIp, 60)));
  }
  MP_ASSERT_OK_AND_ASSIGN(full, read_table(plane));
  ASSERT_EQ(full.size(), kCounterTableEntries);
  MP_ASSERT_OK(plane.quota_lim.update(kHostA, day_threshold(3000)));

  const auto upload = ipv4_udp(kHostA, kRouter, kHostAIp, kInternetIp, 1000);
  for (int i = 0; i < 5; ++i) {
    MP_ASSERT_OK_AND_ASSIGN(verdict, plane.run(Hook::kIngress, upload));
    EXPECT_EQ(verdict, kNoVerdict) << "a device without an entry is judged on a total of 0";
  }
  MP_ASSERT_OK_AND_ASSIGN(uncounted, plane.traffic.lookup(kHostA));
  EXPECT_FALSE(uncounted.has_value());

  CounterTableKeeper keeper;
  Guarded<TrafficSnapshot> baselines;
  const CounterTableIo io =
      counter_table_io(plane.traffic, plane.rate_limit, plane.quota_lim, nullptr);
  const auto problem =
      keeper.keep(io, full, {{kHostB}, {}, {}}, baselines, RepeatedWarningLog::Clock::now())
          .problem;
  ASSERT_TRUE(problem);
  EXPECT_EQ(*problem,
            "the counter table is full: 1024 of its 1024 entries belong to MACs that "
            "are no device");
  MP_ASSERT_OK_AND_ASSIGN(after, read_table(plane));
  EXPECT_TRUE(after.contains(kHostA)) << "the MAC with a quota";
  EXPECT_TRUE(after.contains(kHostB)) << "the device";
  EXPECT_EQ(after.size(), kCounterTableEntries)
      << "the room the MAC with a quota and the device needed, and no more";

  const std::vector<int> expected = {kNoVerdict, kNoVerdict, kNoVerdict, kDrop, kDrop};
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(i);
    MP_ASSERT_OK_AND_ASSIGN(verdict, plane.run(Hook::kIngress, upload));
    EXPECT_EQ(verdict, expected[i]);
  }
  MP_ASSERT_OK_AND_ASSIGN(counted, plane.traffic.lookup(kHostA));
  ASSERT_TRUE(counted.has_value());
  EXPECT_EQ(counted->wan_tx_bytes, 3000u);
}

// The n-th device of a LAN with more devices than the counter table holds.
MacAddress crowded_device(std::uint32_t n) {
  return {0x0a, 0xde, 0x00, 0x00, static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
}

// The real classifier has filled the table with devices, which then fell silent. Host A, a
// device without an entry, gets a blocking quota (a WAN total of 0 plus 3000 bytes, as the
// engine sets it without an entry), and host B comes online. The keeper, through the real
// maps, takes entries of silent devices for them: host A is blocked at its threshold and
// host B is counted.
TEST(CounterTableKeeping, InATableFullOfDevicesAQuotaBlocksAtItsThreshold) {
  MP_REQUIRE_ROOT();
  MP_ASSERT_OK_AND_ASSIGN(plane, Dataplane::load());
  MP_ASSERT_OK(plane.enable(true, false));
  MP_ASSERT_OK(plane.set_ipv4_subnets(lan_ipv4()));
  std::set<MacAddress> devices = {kHostA, kHostB};
  for (std::uint32_t n = 0; n < kCounterTableEntries; ++n) {
    devices.insert(crowded_device(n));
    MP_ASSERT_OK(
        plane.run(Hook::kIngress, ipv4_udp(crowded_device(n), kRouter, kHostBIp, kInternetIp, 60)));
  }
  MP_ASSERT_OK(plane.quota_lim.update(kHostA, day_threshold(3000)));

  CounterTableKeeper keeper;
  Guarded<TrafficSnapshot> baselines;
  const CounterTableIo io =
      counter_table_io(plane.traffic, plane.rate_limit, plane.quota_lim, nullptr);
  auto now = RepeatedWarningLog::Clock::now();
  const auto pass = [&]() -> Result<std::optional<std::string>> {
    auto reading = read_table(plane);
    if (!reading) return std::unexpected(reading.error());
    return keeper
        .keep(io, *reading, {devices, {kHostB}, {}}, baselines, now += std::chrono::seconds(1))
        .problem;
  };
  MP_ASSERT_OK(pass());
  MP_ASSERT_OK(pass());

  const auto upload = ipv4_udp(kHostA, kRouter, kHostAIp, kInternetIp, 1000);
  const std::vector<int> expected = {kNoVerdict, kNoVerdict, kNoVerdict, kDrop, kDrop};
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(i);
    MP_ASSERT_OK_AND_ASSIGN(verdict, plane.run(Hook::kIngress, upload));
    EXPECT_EQ(verdict, expected[i]);
  }
  MP_ASSERT_OK(plane.run(Hook::kIngress, ipv4_udp(kHostB, kRouter, kHostBIp, kInternetIp, 700)));
  MP_ASSERT_OK_AND_ASSIGN(after, read_table(plane));
  EXPECT_EQ(after.size(), kCounterTableEntries);
  ASSERT_TRUE(after.contains(kHostA));
  EXPECT_EQ(after.at(kHostA).wan_tx_bytes, 3000u);
  ASSERT_TRUE(after.contains(kHostB));
  EXPECT_EQ(after.at(kHostB).wan_tx_bytes, 700u);
}

// The kernel side of the keeper's io: a new entry never replaces one the kernel made, a full
// table refuses one, a MAC with a policy is never deleted as a stranger, and a deleted entry
// gives its counts.
TEST(CounterTableKeeping, TheKernelIoKeepsEntriesItMustNotTouch) {
  MP_REQUIRE_ROOT();
  MP_ASSERT_OK_AND_ASSIGN(plane, Dataplane::load());
  const CounterTableIo io =
      counter_table_io(plane.traffic, plane.rate_limit, plane.quota_lim, nullptr);
  EXPECT_EQ(io.capacity, kCounterTableEntries);

  MP_ASSERT_OK(plane.traffic.update(kHostA, TrafficCounters{1, 2, 3, 4}));
  MP_ASSERT_OK_AND_ASSIGN(again, io.create(kHostA));
  EXPECT_EQ(again, NewKey::present);
  MP_ASSERT_OK_AND_ASSIGN(kept, plane.traffic.lookup(kHostA));
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(kept->wan_tx_bytes, 3u);
  MP_ASSERT_OK_AND_ASSIGN(made, io.create(kHostB));
  EXPECT_EQ(made, NewKey::inserted);

  const MacAddress limited = forged(1);
  const MacAddress with_quota = forged(2);
  const MacAddress stranger = forged(3);
  for (const MacAddress& mac : {limited, with_quota, stranger}) {
    MP_ASSERT_OK(plane.traffic.update(mac, TrafficCounters{60, 0, 0, 0}));
  }
  MP_ASSERT_OK(plane.rate_limit.update(limited, RateLimitEntry{0, 1000}));
  MP_ASSERT_OK(plane.quota_lim.update(with_quota, day_threshold(5000)));
  MP_ASSERT_OK_AND_ASSIGN(policies, io.policy_macs());
  EXPECT_EQ(policies, (std::set<MacAddress>{limited, with_quota}));
  struct Row {
    const char* name;
    MacAddress mac;
    bool deleted;
  };
  const Row rows[] = {{"a MAC with a rate limit stays", limited, false},
                      {"a MAC with a quota stays", with_quota, false},
                      {"a stranger goes", stranger, true}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    MP_ASSERT_OK_AND_ASSIGN(gone, io.remove_unless_policy(row.mac));
    EXPECT_EQ(gone.has_value(), row.deleted);
    if (gone) {
      EXPECT_EQ(gone->lan_tx_bytes, 60u) << "the entry's counts at its delete";
    }
    MP_ASSERT_OK_AND_ASSIGN(entry, plane.traffic.lookup(row.mac));
    EXPECT_EQ(entry.has_value(), !row.deleted);
  }
  MP_ASSERT_OK_AND_ASSIGN(absent, io.remove_unless_policy(forged(4)));
  EXPECT_FALSE(absent.has_value()) << "a MAC without an entry";

  MP_ASSERT_OK_AND_ASSIGN(present, plane.traffic.keys());
  for (std::uint32_t n = 10; n < 10 + kCounterTableEntries - present.size(); ++n) {
    MP_ASSERT_OK(plane.traffic.update(forged(n), TrafficCounters{}));
  }
  MP_ASSERT_OK_AND_ASSIGN(refused, io.create(mac(0x0c)));
  EXPECT_EQ(refused, NewKey::no_room);
}

}  // namespace
}  // namespace mp::test

#include <gtest/gtest.h>

#include <chrono>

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
      keeper.keep(io, full, {kHostB}, {}, baselines, RepeatedWarningLog::Clock::now());
  ASSERT_TRUE(problem);
  EXPECT_EQ(*problem,
            "the counter table is full: 1024 of its 1024 entries belong to MACs that "
            "are no device");
  MP_ASSERT_OK_AND_ASSIGN(after, read_table(plane));
  EXPECT_TRUE(after.contains(kHostA)) << "the MAC with a quota";
  EXPECT_TRUE(after.contains(kHostB)) << "the device";
  EXPECT_EQ(after.size(), kCounterTableEntries - 16) << "two entries made, with room to spare";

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

// The kernel side of the keeper's io: a new entry never replaces one the kernel made, a full
// table refuses one, and a MAC with a policy is never deleted as a stranger.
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
    MP_ASSERT_OK_AND_ASSIGN(gone, io.remove_stranger(row.mac));
    EXPECT_EQ(gone, row.deleted);
    MP_ASSERT_OK_AND_ASSIGN(entry, plane.traffic.lookup(row.mac));
    EXPECT_EQ(entry.has_value(), !row.deleted);
  }
  MP_ASSERT_OK_AND_ASSIGN(absent, io.remove_stranger(forged(4)));
  EXPECT_FALSE(absent) << "a MAC without an entry";

  MP_ASSERT_OK_AND_ASSIGN(present, plane.traffic.keys());
  for (std::uint32_t n = 10; n < 10 + kCounterTableEntries - present.size(); ++n) {
    MP_ASSERT_OK(plane.traffic.update(forged(n), TrafficCounters{}));
  }
  MP_ASSERT_OK_AND_ASSIGN(refused, io.create(mac(0x0c)));
  EXPECT_EQ(refused, NewKey::no_room);
}

}  // namespace
}  // namespace mp::test

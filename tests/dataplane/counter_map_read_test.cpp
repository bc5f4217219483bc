#include <algorithm>
#include <numeric>

#include <bpf/bpf.h>
#include <gtest/gtest.h>

#include "dataplane/dataplane_harness.hpp"
#include "modules/traffic/cycle/snapshot_reader.hpp"
#include "utils/owned_fd.hpp"

namespace mp::test {
namespace {

MacKey key_of(std::uint8_t first, std::uint16_t n) {
  return MacKey{{first, 0, 0, static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n), 1}};
}

// A kernel hash map shaped like WEMB_TRAFFIC, read whole: every unicast entry with its
// counters, group and zero MACs left out, from an empty map up to a full one.
TEST(CounterMapRead, ReadsEveryUnicastEntryOfAKernelHashMap) {
  MP_REQUIRE_ROOT();
  for (int entries : {0, 1, 700, 1024}) {
    SCOPED_TRACE(entries);
    LIBBPF_OPTS(bpf_map_create_opts, opts);
    OwnedFd fd(bpf_map_create(BPF_MAP_TYPE_HASH, "test_traffic", sizeof(MacKey),
                              sizeof(TrafficCounters), 1024, &opts));
    ASSERT_TRUE(fd.valid());
    const MapView<MacKey, TrafficCounters> map(fd.get(), "test_traffic", 1024);
    TrafficSnapshot expected;
    for (int i = 0; i < entries; ++i) {
      // Every tenth entry is a group address, which the reading leaves out.
      const MacKey key = key_of(i % 10 == 0 ? 0x33 : 0x02, static_cast<std::uint16_t>(i));
      const TrafficCounters counters{static_cast<std::uint64_t>(i), 2, 3, 4};
      ASSERT_TRUE(map.update(key, counters));
      if (i % 10 != 0) {
        MacAddress mac;
        std::copy(std::begin(key.addr), std::end(key.addr), mac.begin());
        expected.emplace(mac, counters);
      }
    }
    auto read = read_counter_map(map);
    ASSERT_TRUE(read) << read.error().message();
    ASSERT_EQ(read->size(), expected.size());
    for (const auto& [mac, counters] : expected) {
      ASSERT_TRUE(read->contains(mac));
      EXPECT_EQ(read->at(mac).lan_tx_bytes, counters.lan_tx_bytes);
      EXPECT_EQ(read->at(mac).wan_rx_bytes, counters.wan_rx_bytes);
    }
  }
}

// Deleting the key a walk stands on makes the kernel restart the walk from the first key. The
// walk still gives each key once: every key of the map when only the visited one is deleted,
// and keys() afterwards gives the survivors once each.
TEST(CounterMapRead, WalkDeletingItsCurrentKeyGivesEachKeyOnce) {
  MP_REQUIRE_ROOT();
  constexpr int kEntries = 300;
  LIBBPF_OPTS(bpf_map_create_opts, opts);
  OwnedFd fd(bpf_map_create(BPF_MAP_TYPE_HASH, "test_walk", sizeof(MacKey), sizeof(TrafficCounters),
                            1024, &opts));
  ASSERT_TRUE(fd.valid());
  const MapView<MacKey, TrafficCounters> map(fd.get(), "test_walk", 1024);
  for (int i = 0; i < kEntries; ++i) {
    ASSERT_TRUE(map.update(key_of(0x02, static_cast<std::uint16_t>(i)), TrafficCounters{}));
  }

  std::vector<std::uint16_t> visited;
  std::vector<std::uint16_t> survivors;
  auto walked = map.for_each_key([&](const MacKey& key) {
    const auto n = static_cast<std::uint16_t>((key.addr[3] << 8) | key.addr[4]);
    visited.push_back(n);
    if (n % 3 == 0) {
      ASSERT_TRUE(map.remove(key).value_or(false));
    } else {
      survivors.push_back(n);
    }
  });
  ASSERT_TRUE(walked) << walked.error().message();
  std::sort(visited.begin(), visited.end());
  std::vector<std::uint16_t> all(kEntries);
  std::iota(all.begin(), all.end(), 0);
  EXPECT_EQ(visited, all);

  auto keys = map.keys();
  ASSERT_TRUE(keys) << keys.error().message();
  std::vector<std::uint16_t> left;
  for (const auto& key : *keys) {
    left.push_back(static_cast<std::uint16_t>((key.addr[3] << 8) | key.addr[4]));
  }
  std::sort(left.begin(), left.end());
  std::sort(survivors.begin(), survivors.end());
  EXPECT_EQ(left, survivors);
}

}  // namespace
}  // namespace mp::test

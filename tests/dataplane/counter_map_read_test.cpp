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

}  // namespace
}  // namespace mp::test

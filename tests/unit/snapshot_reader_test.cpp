/*
 * Checks that unicast_snapshot keeps a device's counters only when its MAC is unicast and not all
 * zero. Each row builds a one-entry map and checks whether the entry survives and, if so, that its
 * counters arrive unchanged.
 */
#include "modules/traffic/cycle/snapshot_reader.hpp"

#include <gtest/gtest.h>

namespace mp {
namespace {

// Builds a MAC key from the listed bytes; since k starts value-initialized, any byte not listed
// stays zero.
MacKey key(std::initializer_list<std::uint8_t> bytes) {
  MacKey k{};
  std::copy(bytes.begin(), bytes.end(), k.addr);
  return k;
}

TEST(UnicastSnapshot, LeavesOutGroupAndZeroMacs) {
  struct Row {
    const char* name;
    MacKey mac;
    bool kept;
  };
  const Row rows[] = {
      {"unicast", key({0x02, 0, 0, 0, 0, 1}), true},
      {"IPv6 multicast", key({0x33, 0x33, 0, 0, 0, 1}), false},
      {"broadcast", key({0xff, 0xff, 0xff, 0xff, 0xff, 0xff}), false},
      {"IPv4 multicast", key({0x01, 0x00, 0x5e, 0, 0, 1}), false},
      {"all zero", key({0, 0, 0, 0, 0, 0}), false},
      {"zero but the last byte", key({0, 0, 0, 0, 0, 1}), true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TrafficCounters counters{};
    counters.lan_rx_bytes = 42;
    const TrafficSnapshot snapshot = unicast_snapshot({{row.mac, counters}});
    EXPECT_EQ(snapshot.size(), row.kept ? 1u : 0u);
    if (row.kept) {
      // The kept entry carries its counters unchanged, so the 42 set above must reappear.
      EXPECT_EQ(snapshot.begin()->second.lan_rx_bytes, 42u);
    }
  }
}

}  // namespace
}  // namespace mp

/*
 * Turns the kernel's per-MAC traffic map into a TrafficSnapshot: read_traffic_snapshot opens the
 * map, read_counter_map reads all of its entries, and unicast_snapshot keeps only the unicast
 * MACs. Map errors pass up unchanged.
 */
#include "modules/traffic/cycle/snapshot_reader.hpp"

#include <algorithm>

#include "ebpf/shared_ebpf.hpp"

namespace mp {

TrafficSnapshot unicast_snapshot(const std::vector<std::pair<MacKey, TrafficCounters>>& entries) {
  TrafficSnapshot snapshot;
  for (const auto& [key, counters] : entries) {
    MacAddress mac;
    std::copy(std::begin(key.addr), std::end(key.addr), mac.begin());
    // A first byte of 0x01 or 0xff has bit 0 set, so that entry is skipped.
    if ((mac[0] & 1) != 0 || mac == MacAddress{}) continue;
    snapshot.emplace(mac, counters);
  }
  return snapshot;
}

Result<TrafficSnapshot> read_counter_map(const MapView<MacKey, TrafficCounters>& map) {
  auto entries = map.read_all();
  if (!entries) return std::unexpected(entries.error());
  return unicast_snapshot(*entries);
}

Result<TrafficSnapshot> read_traffic_snapshot(const SharedEbpf& ebpf) {
  if (!ebpf.has_map(kTrafficMap)) return fail("Cannot find WEMB_TRAFFIC map");
  auto map = ebpf.map<MacKey, TrafficCounters>(kTrafficMap);
  if (!map) return std::unexpected(map.error());
  return read_counter_map(*map);
}

}  // namespace mp

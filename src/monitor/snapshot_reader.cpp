/*
 * Reads the kernel's per-MAC traffic counter map into a snapshot of unicast devices, and keeps a
 * shared last snapshot current with it. A reading fails when the map is missing, cannot be opened
 * or cannot be listed; sync_last_traffic_snapshot then logs the failure and leaves the previous
 * snapshot in place.
 */
#include "monitor/snapshot_reader.hpp"

#include <algorithm>

#include "ebpf/shared_ebpf.hpp"
#include "utils/log.hpp"

namespace mp {

TrafficSnapshot unicast_snapshot(const std::vector<std::pair<MacKey, TrafficCounters>>& entries) {
  TrafficSnapshot snapshot;
  for (const auto& [key, counters] : entries) {
    MacAddress mac;
    std::copy(std::begin(key.addr), std::end(key.addr), mac.begin());
    // Skips group addresses (low bit of the first octet set, which includes broadcast) and the
    // all-zero address, so only unicast devices enter the snapshot.
    if ((mac[0] & 1) != 0 || mac == MacAddress{}) continue;
    snapshot.emplace(mac, counters);
  }
  return snapshot;
}

Result<TrafficSnapshot> read_traffic_snapshot(const SharedEbpf& ebpf) {
  if (!ebpf.has_map(kTrafficMap)) return fail("Cannot find WEMB_TRAFFIC map");
  auto map = ebpf.map<MacKey, TrafficCounters>(kTrafficMap);
  if (!map) return std::unexpected(map.error());
  auto entries = map->entries();
  if (!entries) return std::unexpected(entries.error());
  return unicast_snapshot(*entries);
}

void sync_last_traffic_snapshot(Guarded<TrafficSnapshot>& last_snapshot, const SharedEbpf& ebpf) {
  auto reading = read_traffic_snapshot(ebpf);
  if (!reading) {
    logging::get("marrowtide_pellmoray::monitor::traffic")
        ->warn("Failed to sync last eBPF traffic snapshot: {}", reading.error().message());
    return;
  }
  last_snapshot.replace(std::move(*reading));
}

}  // namespace mp

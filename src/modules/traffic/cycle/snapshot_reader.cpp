#include "modules/traffic/cycle/snapshot_reader.hpp"

#include <bpf/bpf.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <optional>

#include <fmt/format.h>

#include "ebpf/shared_ebpf.hpp"
#include "utils/log.hpp"

namespace mp {

TrafficSnapshot unicast_snapshot(const std::vector<std::pair<MacKey, TrafficCounters>>& entries) {
  TrafficSnapshot snapshot;
  for (const auto& [key, counters] : entries) {
    MacAddress mac;
    std::copy(std::begin(key.addr), std::end(key.addr), mac.begin());
    if ((mac[0] & 1) != 0 || mac == MacAddress{}) continue;
    snapshot.emplace(mac, counters);
  }
  return snapshot;
}

namespace {

// One pass of batch lookups over the whole map. None when the kernel cannot do batch reads.
std::optional<Result<std::vector<std::pair<MacKey, TrafficCounters>>>> read_in_batches(
    const MapView<MacKey, TrafficCounters>& map) {
  const std::uint32_t room = std::max<std::uint32_t>(map.max_entries(), 1);
  std::vector<MacKey> keys(room);
  std::vector<TrafficCounters> values(room);
  std::vector<std::pair<MacKey, TrafficCounters>> out;
  // The position between two batches; a hash map keeps a bucket number in it.
  std::uint64_t position = 0;
  bool first = true;
  LIBBPF_OPTS(bpf_map_batch_opts, opts);
  while (true) {
    std::uint32_t count = room;
    const int err = bpf_map_lookup_batch(map.fd(), first ? nullptr : &position, &position,
                                         keys.data(), values.data(), &count, &opts);
    const int code = err < 0 ? errno : 0;
    if (err < 0 && (code == EINVAL || code == ENOTSUP || code == EOPNOTSUPP) && first) {
      return std::nullopt;
    }
    for (std::uint32_t i = 0; i < count; ++i) out.emplace_back(keys[i], values[i]);
    if (err < 0 && code == ENOENT) return out;  // the end of the map
    if (err < 0) {
      return std::unexpected(
          Error(fmt::format("batch lookup in map {}", map.name()), {os_error_text(code)}));
    }
    first = false;
  }
}

}  // namespace

Result<TrafficSnapshot> read_counter_map(const MapView<MacKey, TrafficCounters>& map) {
  if (auto batched = read_in_batches(map)) {
    if (!*batched) return std::unexpected(batched->error());
    return unicast_snapshot(**batched);
  }
  auto entries = map.entries();
  if (!entries) return std::unexpected(entries.error());
  return unicast_snapshot(*entries);
}

Result<TrafficSnapshot> read_traffic_snapshot(const SharedEbpf& ebpf) {
  if (!ebpf.has_map(kTrafficMap)) return fail("Cannot find WEMB_TRAFFIC map");
  auto map = ebpf.map<MacKey, TrafficCounters>(kTrafficMap);
  if (!map) return std::unexpected(map.error());
  return read_counter_map(*map);
}

void sync_last_traffic_snapshot(Guarded<TrafficSnapshot>& last_snapshot, const SharedEbpf& ebpf) {
  auto reading = read_traffic_snapshot(ebpf);
  if (!reading) {
    logging::get(logging::kMonitorTraffic)
        ->warn("Failed to sync last eBPF traffic snapshot: {}",
               format_error_inline(reading.error()));
    return;
  }
  last_snapshot.replace(std::move(*reading));
}

}  // namespace mp

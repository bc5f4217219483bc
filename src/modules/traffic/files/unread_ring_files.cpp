/*
 * Deals with ring files that could not be taken in. set_ring_file_aside moves such a file away or,
 * failing that, marks it never to be written this run. leave_ring_file_unread lists the file under
 * its MAC in the store. read_unread_ring_files takes that list and loads each file again, merging
 * the hours it brings into the device's ring and passing their bytes on as a waiting baseline.
 */
#include "modules/traffic/files/unread_ring_files.hpp"

#include <algorithm>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "modules/traffic/device_baseline.hpp"
#include "modules/traffic/files/ring_file_load.hpp"
#include "modules/traffic/stores/long_term_store.hpp"
#include "utils/clock.hpp"
#include "utils/log.hpp"
#include "utils/move_aside.hpp"

namespace mp {
namespace {

namespace fs = std::filesystem;

// Puts the hours of a file read late into the device's ring, under the slot keys the ring does
// not hold yet (the ring's own hours are newer: this run closed them). Returns those hours.
LongTermRing take_in_hours(LongTermStore& store, const LoadedRing& loaded) {
  LongTermRing added;
  std::lock_guard lock(store.rings.mutex);
  // A MAC with no ring yet gets an empty one, sized like the file's ring. Where the ring already
  // holds a slot key, it keeps its own record; only the missing keys are copied and counted in
  // `added`.
  auto [ring, fresh] = store.rings.value.try_emplace(loaded.mac);
  if (fresh) ring->second.capacity = loaded.ring.capacity;
  for (const auto& [key, record] : loaded.ring.slots) {
    if (ring->second.slots.try_emplace(key, record).second) added.slots.emplace(key, record);
  }
  if (!added.slots.empty()) {
    ring->second.dirty = true;
    // Marked only when something came in; the raised revision marks the ring as changed since any
    // earlier copy of it.
    ++ring->second.revision;
  }
  return added;
}

// The bytes of those hours wait for the traffic cycle, which adds them to the device's totals
// (resume_returned_devices), beside what start-up left waiting for a device that was away.
void hand_hours_to_the_totals(LongTermStore& store, const MacAddress& mac, LongTermRing added) {
  // The baseline comes from the added hours alone, with no hour in progress; when it yields none
  // for the MAC, nothing waits.
  const auto baselines = compute_device_baselines({{mac, std::move(added)}}, {});
  const auto found = baselines.find(mac);
  if (found == baselines.end()) return;
  std::lock_guard lock(store.absent_baselines.mutex);
  auto [waiting, fresh] = store.absent_baselines.value.try_emplace(mac, found->second);
  if (fresh) {
    // Not from start-up, so resume_returned_devices does not log the device as back; the late read
    // has already logged it.
    waiting->second.from_start_up = false;
    return;
  }
  DeviceBaseline& base = waiting->second;
  // Joined to what already waits for the MAC: bytes are added without overflow, and each time is
  // the later of the two.
  base.bytes = saturating_add(base.bytes, found->second.bytes);
  base.last_sample_ms = std::max(base.last_sample_ms, found->second.last_sample_ms);
  base.last_online_ts = std::max(base.last_online_ts, found->second.last_online_ts);
}

}  // namespace

void set_ring_file_aside(LongTermStore& store, const MacAddress& mac, const fs::path& path,
                         const Error& error, std::uint64_t now_ms) {
  auto log = logging::get(logging::kStorageTraffic);
  const auto moved = move_unreadable_file_aside(path, now_ms);
  if (moved) {
    log->warn("{}; moved it aside to {}, and the device's next hours go to a new ring file",
              format_error_inline(error), moved->string());
    return;
  }
  log->warn("{}; it is left as it is and this run does not write it ({})",
            format_error_inline(error), format_error_inline(moved.error()));
  // The move failed, so the store's list keeps this run from ever writing over the file.
  keep_ring_file(store, mac);
}

void leave_ring_file_unread(LongTermStore& store, const MacAddress& mac, const fs::path& path,
                            const Error& error) {
  logging::get(logging::kStorageTraffic)
      ->warn(
          "{}; it stays in place and is read again before the device's next hour is written to "
          "it",
          format_error_inline(error));
  std::lock_guard lock(store.unread_ring_files.mutex);
  store.unread_ring_files.value[mac].push_back(path);
}

void read_unread_ring_files(LongTermStore& store, const MacAddress& mac) {
  std::vector<fs::path> paths;
  {
    std::lock_guard lock(store.unread_ring_files.mutex);
    // Extracting under the lock empties the MAC's list before any file is read, so a second call
    // finds nothing; the files are then read without that lock.
    auto node = store.unread_ring_files.value.extract(mac);
    if (!node) return;
    paths = std::move(node.mapped());
  }
  const std::uint64_t now_ms = epoch_ms(store.clock());
  for (const fs::path& path : paths) {
    auto loaded = load_ring_file(path, mac);
    if (!loaded) {
      // Any failure now, malformed or not, sets the file aside; it is not left for another try.
      set_ring_file_aside(store, mac, path, loaded.error().error, now_ms);
      continue;
    }
    logging::get(logging::kStorageTraffic)
        ->info("Read ring file {} again: its {} hourly records are back in the device's history",
               path.string(), loaded->ring.slots.size());
    hand_hours_to_the_totals(store, mac, take_in_hours(store, *loaded));
  }
}

}  // namespace mp

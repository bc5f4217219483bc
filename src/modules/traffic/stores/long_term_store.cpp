#include "modules/traffic/stores/long_term_store.hpp"

#include <algorithm>
#include <iterator>
#include <optional>
#include <system_error>

#include <fmt/format.h>

#include "modules/traffic/cycle/tick_periods.hpp"
#include "modules/traffic/files/accumulator_file.hpp"
#include "modules/traffic/files/device_history_files.hpp"
#include "modules/traffic/files/removal_record.hpp"
#include "modules/traffic/files/ring_file.hpp"
#include "modules/traffic/files/unread_ring_files.hpp"
#include "runtime/helped_batch.hpp"
#include "utils/atomic_file.hpp"
#include "utils/log.hpp"

namespace mp {

LongTermStore::LongTermStore(DataSubdirectory dir, std::uint32_t capacity,
                             std::uint32_t flush_interval, std::shared_ptr<const Clock> clock)
    : place_(std::move(dir)),
      dir_(place_.path()),
      capacity_(capacity),
      flush_interval_(flush_interval),
      clock_(std::move(clock)) {}

LongTermStore::LongTermStore(std::filesystem::path dir, std::uint32_t capacity,
                             std::uint32_t flush_interval, std::shared_ptr<const Clock> clock)
    : LongTermStore(DataSubdirectory{std::move(dir), {}}, capacity, flush_interval,
                    std::move(clock)) {}

std::shared_ptr<std::mutex> LongTermStore::ring_file_lock(const MacAddress& mac) {
  std::lock_guard lock(file_locks_mutex_);
  auto& slot = file_locks_[mac];
  if (!slot) slot = std::make_shared<std::mutex>();
  return slot;
}

void keep_ring_file(LongTermStore& store, const MacAddress& mac) {
  std::lock_guard lock(store.kept_ring_files.mutex);
  store.kept_ring_files.value.insert(mac);
}

bool ring_file_kept(const LongTermStore& store, const MacAddress& mac) {
  std::lock_guard lock(store.kept_ring_files.mutex);
  return store.kept_ring_files.value.contains(mac);
}

std::vector<RingRow> collect_ring_records(const LongTermRing& ring, std::uint64_t start_ms,
                                          std::uint64_t end_ms) {
  std::vector<RingRow> rows;
  for (const auto& [key, record] : ring.slots) {
    if (record.ts_end_ms == 0) continue;
    if (record.ts_start_ms < start_ms || record.ts_start_ms >= end_ms) continue;
    rows.push_back(to_ring_row(record));
  }
  // After the slot keys wrap, key order is no longer time order.
  std::stable_sort(rows.begin(), rows.end(),
                   [](const RingRow& a, const RingRow& b) { return a[0] < b[0]; });
  return rows;
}

std::vector<RingRow> query_ring_range(const LongTermStore& store, const MacAddress& mac,
                                      std::uint64_t start_ms, std::uint64_t end_ms) {
  std::lock_guard lock(store.rings.mutex);
  auto it = store.rings.value.find(mac);
  if (it == store.rings.value.end()) return {};
  return collect_ring_records(it->second, start_ms, end_ms);
}

RingRangeSum sum_ring_range(const LongTermStore& store, const MacAddress& mac,
                            std::uint64_t start_ms, std::uint64_t end_ms) {
  RingRangeSum sum;
  std::lock_guard lock(store.rings.mutex);
  const auto it = store.rings.value.find(mac);
  if (it == store.rings.value.end()) return sum;
  for (const auto& [key, record] : it->second.slots) {
    if (record.ts_end_ms == 0) continue;
    if (record.ts_start_ms < start_ms || record.ts_start_ms >= end_ms) continue;
    sum.bytes = saturating_add(sum.bytes, LanWanCounters{.lan_rx = record.lan_rx_bytes,
                                                         .lan_tx = record.lan_tx_bytes,
                                                         .wan_rx = record.wan_rx_bytes,
                                                         .wan_tx = record.wan_tx_bytes});
    ++sum.records;
  }
  return sum;
}

std::map<MacAddress, LanWanCounters> snapshot_current_hour(const LongTermStore& store) {
  std::map<MacAddress, LanWanCounters> out;
  std::lock_guard lock(store.accumulators.mutex);
  for (const auto& [mac, acc] : store.accumulators.value) out.emplace(mac, hour_bytes(acc));
  return out;
}

std::map<MacAddress, LanWanCounters> snapshot_current_hour(const LongTermStore& store,
                                                           std::uint64_t now_ms) {
  std::map<MacAddress, LanWanCounters> out;
  std::lock_guard lock(store.accumulators.mutex);
  for (const auto& [mac, acc] : store.accumulators.value) {
    if (!hour_passed(acc.ts_end_ms, now_ms)) out.emplace(mac, hour_bytes(acc));
  }
  return out;
}

bool hour_may_close(const LongTermStore& store, const MacAddress& mac, std::uint64_t end_ms) {
  std::lock_guard lock(store.rings.mutex);
  const auto ring = store.rings.value.find(mac);
  return ring == store.rings.value.end() || slot_free_for(ring->second, end_ms);
}

ClosedHour place_closed_hour(LongTermStore& store, const MacAddress& mac, HourlyRecord record) {
  std::lock_guard lock(store.rings.mutex);
  auto [ring, fresh] = store.rings.value.try_emplace(mac);
  if (fresh) ring->second.capacity = effective_ring_capacity(store.capacity());
  const bool was_clean = !ring->second.dirty;
  const std::uint64_t key = insert_hourly_record(ring->second, record);
  return ClosedHour{.mac = mac,
                    .slot_key = key,
                    .record = std::move(record),
                    .ring_revision = ring->second.revision,
                    .ring_slots = ring->second.slots.size(),
                    .ring_was_clean = was_clean};
}

void queue_closed_hours(LongTermStore& store, std::vector<ClosedHour> closed) {
  if (closed.empty()) return;
  std::lock_guard lock(store.unwritten_hours.mutex);
  auto& queue = store.unwritten_hours.value;
  if (queue.empty()) {
    queue = std::move(closed);
  } else {
    std::move(closed.begin(), closed.end(), std::back_inserter(queue));
  }
}

void mark_ring_written(LongTermStore& store, const MacAddress& mac, std::uint64_t revision) {
  std::lock_guard lock(store.rings.mutex);
  auto it = store.rings.value.find(mac);
  if (it != store.rings.value.end() && it->second.revision == revision) it->second.dirty = false;
}

bool hour_writes_failed(LongTermStore& store) {
  std::lock_guard lock(store.failed_hour_writes.mutex);
  return !store.failed_hour_writes.value.empty();
}

namespace {

// What one closed hour's write came to, reported once the whole batch has ended.
struct HourWrite {
  enum class Outcome { kept, deleted, written, failed };
  Outcome outcome = Outcome::deleted;
  std::size_t entries = 0;  // written: the entries the file holds now
  std::optional<Error> error;

  static HourWrite of(Outcome outcome, std::size_t entries = 0,
                      std::optional<Error> error = std::nullopt) {
    return HourWrite{outcome, entries, std::move(error)};
  }
};

void say_kept(const ClosedHour& hour) {
  logging::get(logging::kStorageTraffic)
      ->warn(
          "Not writing the hour ending {} of MAC {} to its ring file: start-up could not read "
          "that file, which is kept as it is",
          hour.record.ts_end_ms, mac_to_hex(hour.mac));
}

// Puts a failed hour with the hours to write again, under its ring file's lock and only while its
// ring holds it: a removal that took the device's history meanwhile must not find it there later
// (it would land in the ring file of the device's next life).
void write_again_later(LongTermStore& store, ClosedHour hour) {
  const auto file_lock = store.ring_file_lock(hour.mac);
  std::lock_guard file_guard(*file_lock);
  {
    std::lock_guard lock(store.rings.mutex);
    const auto ring = store.rings.value.find(hour.mac);
    if (ring == store.rings.value.end()) return;
    const auto slot = ring->second.slots.find(hour.slot_key);
    if (slot == ring->second.slots.end() || slot->second != hour.record) return;
  }
  hour.write_failed = true;
  std::lock_guard lock(store.failed_hour_writes.mutex);
  store.failed_hour_writes.value.push_back(std::move(hour));
}

HourWrite write_closed_hour(LongTermStore& store, const ClosedHour& hour, std::uint32_t capacity) {
  if (ring_file_kept(store, hour.mac)) return HourWrite::of(HourWrite::Outcome::kept);
  const auto file_lock = store.ring_file_lock(hour.mac);
  std::lock_guard file_guard(*file_lock);
  {
    // The device was deleted while its hour waited for this write (the deletion removes the
    // ring under this same lock): its file must not come back.
    std::lock_guard lock(store.rings.mutex);
    if (!store.rings.value.contains(hour.mac)) return HourWrite::of(HourWrite::Outcome::deleted);
  }
  if (auto linked = store.refuse_linked_dir(); !linked) {
    return HourWrite::of(HourWrite::Outcome::failed, 0, linked.error());
  }
  // The slot goes into the file as it stands: a file whose history start-up could not take in
  // is read first, or set aside, so that no later rewrite of the whole ring loses it.
  read_unread_ring_files(store, hour.mac);
  if (ring_file_kept(store, hour.mac)) return HourWrite::of(HourWrite::Outcome::kept);
  auto persisted = persist_ring_slot(store.dir(), hour.mac, capacity, hour.slot_key, hour.record,
                                     DirectorySync::by_caller);
  if (!persisted) return HourWrite::of(HourWrite::Outcome::failed, 0, persisted.error());
  return HourWrite::of(HourWrite::Outcome::written, *persisted);
}

// The positions of the hours per device, devices in order of first appearance.
std::vector<std::vector<std::size_t>> hours_by_device(const std::vector<ClosedHour>& closed) {
  std::vector<std::vector<std::size_t>> devices;
  std::map<MacAddress, std::size_t> index;
  for (std::size_t i = 0; i < closed.size(); ++i) {
    const auto [it, fresh] = index.try_emplace(closed[i].mac, devices.size());
    if (fresh) devices.emplace_back();
    devices[it->second].push_back(i);
  }
  return devices;
}

// What the whole rewrite of one ring file came to.
struct RingRewrite {
  // clean: the ring had nothing its file lacks (written whole since); gone: the device was
  // deleted; kept: its file is one this run never writes.
  enum class Outcome { clean, gone, kept, written, failed };
  Outcome outcome = Outcome::clean;
  std::optional<Error> error;
};

RingRewrite rewrite_ring_file(LongTermStore& store, const MacAddress& mac,
                              std::optional<std::uint64_t>& revision) {
  using Outcome = RingRewrite::Outcome;
  // Held from the copy to the write's end: an hour-close update of this file then either
  // lands before the copy (and is in it) or after our write (and adds to it).
  const auto file_lock = store.ring_file_lock(mac);
  std::lock_guard file_guard(*file_lock);
  const auto state = [&]() -> std::optional<Outcome> {
    auto it = store.rings.value.find(mac);
    if (it == store.rings.value.end()) return Outcome::gone;
    if (!it->second.dirty) return Outcome::clean;
    return std::nullopt;
  };
  {
    std::lock_guard lock(store.rings.mutex);
    if (const auto settled = state()) return {*settled, std::nullopt};
  }
  if (ring_file_kept(store, mac)) return {Outcome::kept, std::nullopt};
  if (auto linked = store.refuse_linked_dir(); !linked) return {Outcome::failed, linked.error()};
  // The whole file is rewritten from the ring: what it holds that start-up could not read must
  // be in the ring first, or the file set aside.
  read_unread_ring_files(store, mac);
  if (ring_file_kept(store, mac)) return {Outcome::kept, std::nullopt};
  LongTermRing copy;
  {
    std::lock_guard lock(store.rings.mutex);
    if (const auto settled = state()) return {*settled, std::nullopt};
    copy = store.rings.value.at(mac);
  }
  if (auto done = write_ring_file(store.dir(), mac, copy, DirectorySync::by_caller); !done) {
    return {Outcome::failed, done.error()};
  }
  revision = copy.revision;
  return {Outcome::written, std::nullopt};
}

// Rewrites the files of these dirty rings whole from the rings, side by side on the store's ring
// writers, with one directory flush for them all; clears each written ring's dirty flag unless
// it changed since its copy. One per device, in the order given.
std::vector<RingRewrite> rewrite_dirty_rings(LongTermStore& store,
                                             const std::vector<MacAddress>& macs) {
  std::vector<RingRewrite> rewrites(macs.size());
  std::vector<std::optional<std::uint64_t>> revisions(macs.size());
  const auto helpers = store.ring_write_pool();
  run_helped_batch(helpers.get(), store.ring_write_helpers(), macs.size(), [&](std::size_t i) {
    rewrites[i] = rewrite_ring_file(store, macs[i], revisions[i]);
  });
  // One directory flush for every rename; a rename it may not have made lasting is a failed
  // write, as it is for a single replacement.
  const auto written = [](const RingRewrite& r) {
    return r.outcome == RingRewrite::Outcome::written;
  };
  if (std::any_of(rewrites.begin(), rewrites.end(), written)) {
    if (auto synced = store.sync_dir(); !synced) {
      for (RingRewrite& rewrite : rewrites) {
        if (written(rewrite)) rewrite = {RingRewrite::Outcome::failed, synced.error()};
      }
    }
  }
  for (std::size_t i = 0; i < macs.size(); ++i) {
    if (written(rewrites[i])) mark_ring_written(store, macs[i], *revisions[i]);
  }
  return rewrites;
}

// The hours whose slot writes failed, written again by rewriting their devices' ring files whole
// from their rings, which hold them: a rewrite also replaces what a slot write cannot update (a
// file that is no ring file), and once it lands the file holds every hour of the device. The
// queued hours of those devices were placed before that copy: they are in the rewrite, or wait
// with the failed ones, never in the file without the hours before them. Returns the first error.
Result<void> write_failed_hours_again(LongTermStore& store, std::vector<ClosedHour> failed,
                                      std::vector<ClosedHour>& queued) {
  std::vector<MacAddress> macs;
  for (const ClosedHour& hour : failed) {
    if (std::find(macs.begin(), macs.end(), hour.mac) == macs.end()) macs.push_back(hour.mac);
  }
  const auto rewrites = rewrite_dirty_rings(store, macs);
  std::map<MacAddress, const RingRewrite*> outcome_of;
  for (std::size_t i = 0; i < macs.size(); ++i) outcome_of.emplace(macs[i], &rewrites[i]);
  // Their queued hours join them, in close order after them.
  std::erase_if(queued, [&](ClosedHour& hour) {
    if (!outcome_of.contains(hour.mac)) return false;
    failed.push_back(std::move(hour));
    return true;
  });

  auto log = logging::get(logging::kStorageTraffic);
  std::optional<Error> first_error;
  for (ClosedHour& hour : failed) {
    const RingRewrite& rewrite = *outcome_of.at(hour.mac);
    switch (rewrite.outcome) {
      case RingRewrite::Outcome::gone:
        break;
      case RingRewrite::Outcome::kept:
        say_kept(hour);
        break;
      case RingRewrite::Outcome::clean:
      case RingRewrite::Outcome::written:
        if (hour.write_failed) {
          log->info("Wrote the hour ending {} of MAC {} to its ring file after an earlier failure",
                    hour.record.ts_end_ms, mac_to_hex(hour.mac));
        } else {
          log->debug("Immediately persisted slot for MAC {} at {}", mac_to_hex(hour.mac),
                     hour.record.ts_end_ms);
        }
        break;
      case RingRewrite::Outcome::failed:
        if (!hour.write_failed) {
          log->error("Failed to immediately persist slot for MAC {}: {}", mac_to_hex(hour.mac),
                     format_error_inline(*rewrite.error));
        }
        if (!first_error) first_error = rewrite.error;
        write_again_later(store, std::move(hour));
        break;
    }
  }
  if (first_error) return std::unexpected(std::move(*first_error));
  return {};
}

}  // namespace

Result<void> write_queued_hours(LongTermStore& store) {
  std::lock_guard writing(store.hour_writes_mutex());
  std::vector<ClosedHour> failed;
  std::vector<ClosedHour> queued;
  {
    std::lock_guard lock(store.failed_hour_writes.mutex);
    failed.swap(store.failed_hour_writes.value);
  }
  {
    std::lock_guard lock(store.unwritten_hours.mutex);
    queued.swap(store.unwritten_hours.value);
  }
  std::optional<Error> first_error;
  if (!failed.empty()) {
    if (auto again = write_failed_hours_again(store, std::move(failed), queued); !again) {
      first_error = again.error();
    }
  }
  if (!queued.empty()) {
    if (auto written = persist_closed_hours(store, queued); !written && !first_error) {
      first_error = written.error();
    }
  }
  if (first_error) return std::unexpected(std::move(*first_error));
  return {};
}

Result<void> persist_closed_hours(LongTermStore& store, const std::vector<ClosedHour>& closed) {
  const std::uint32_t capacity = effective_ring_capacity(store.capacity());
  std::vector<HourWrite> writes(closed.size());
  const auto devices = hours_by_device(closed);
  // Each device's hours stay in close order on one thread; devices go side by side, since one
  // slot write spends most of its time waiting for the disk.
  const auto helpers = store.ring_write_pool();
  run_helped_batch(helpers.get(), store.ring_write_helpers(), devices.size(),
                   [&](std::size_t device) {
                     const HourWrite* failed = nullptr;
                     for (const std::size_t i : devices[device]) {
                       // After a failed hour its device's later hours wait for it: the file
                       // then never holds an hour without the ones before it.
                       writes[i] = failed ? *failed : write_closed_hour(store, closed[i], capacity);
                       if (writes[i].outcome == HourWrite::Outcome::failed) failed = &writes[i];
                     }
                   });
  // One directory flush makes every rename of the batch last; a rename it may not have made
  // lasting is a failed write, as it is for a single replacement.
  const bool renamed = std::any_of(writes.begin(), writes.end(), [](const HourWrite& write) {
    return write.outcome == HourWrite::Outcome::written;
  });
  if (renamed) {
    if (auto synced = store.sync_dir(); !synced) {
      for (HourWrite& write : writes) {
        if (write.outcome != HourWrite::Outcome::written) continue;
        write = HourWrite::of(HourWrite::Outcome::failed, 0, synced.error());
      }
    }
  }

  auto log = logging::get(logging::kStorageTraffic);
  std::optional<Error> first_error;
  for (std::size_t i = 0; i < closed.size(); ++i) {
    const ClosedHour& hour = closed[i];
    const HourWrite& write = writes[i];
    switch (write.outcome) {
      case HourWrite::Outcome::kept:
        say_kept(hour);
        break;
      case HourWrite::Outcome::deleted:
        break;
      case HourWrite::Outcome::written:
        log->debug("Immediately persisted slot for MAC {} at {}", mac_to_hex(hour.mac),
                   hour.record.ts_end_ms);
        // The file held the rest of the ring already: with the one slot it is a whole copy, and
        // the stop need not rewrite it.
        if (hour.ring_was_clean && write.entries == hour.ring_slots) {
          mark_ring_written(store, hour.mac, hour.ring_revision);
        }
        break;
      case HourWrite::Outcome::failed:
        log->error("Failed to immediately persist slot for MAC {}: {}", mac_to_hex(hour.mac),
                   format_error_inline(*write.error));
        if (!first_error) first_error = write.error;
        // Written again at the next checkpoint, and at each after it until it lands.
        write_again_later(store, hour);
        break;
    }
  }
  if (first_error) return std::unexpected(std::move(*first_error));
  return {};
}

Result<void> flush_traffic_storage(LongTermStore& store, FlushOccasion occasion) {
  auto log = logging::get(logging::kStorageTraffic);
  std::optional<Error> first_error;
  if (auto saved = save_accumulators(store); !saved) {
    // One message with its cause: a request's error line shows nothing else.
    const auto text = fmt::format(
        "Failed to save accumulators {}: {}",
        occasion == FlushOccasion::shutdown ? "during shutdown" : "for a persist request",
        format_error_inline(saved.error()));
    log->error("{}", text);
    first_error = Error(text);
  }

  std::vector<MacAddress> dirty;
  {
    std::lock_guard lock(store.rings.mutex);
    for (const auto& [mac, ring] : store.rings.value) {
      if (ring.dirty && !ring_file_kept(store, mac)) dirty.push_back(mac);
    }
  }
  const auto rewrites = rewrite_dirty_rings(store, dirty);
  for (std::size_t i = 0; i < dirty.size(); ++i) {
    if (rewrites[i].outcome != RingRewrite::Outcome::failed) continue;
    // One unwritable file must not keep every later ring out of its file.
    log->error("Failed to write ring file for MAC {}: {}", mac_to_hex(dirty[i]),
               format_error_inline(*rewrites[i].error));
    if (!first_error) first_error = rewrites[i].error;
  }
  if (first_error) return std::unexpected(*first_error);
  return {};
}

bool holds_device_history(LongTermStore& store, const MacAddress& mac) {
  const auto holds = [&mac](auto& guarded) {
    std::lock_guard lock(guarded.mutex);
    return guarded.value.contains(mac);
  };
  if (holds(store.accumulators) || holds(store.rings) || holds(store.absent_baselines) ||
      holds(store.kept_ring_files)) {
    return true;
  }
  std::error_code ec;
  const auto own = std::filesystem::symlink_status(ring_file_path(store.dir(), mac), ec);
  if (!ec && own.type() != std::filesystem::file_type::not_found) return true;
  // A directory that cannot be listed may hold some: the removal will say what it finds.
  const auto others = other_device_history_files(store.dir(), mac);
  return !others || !others->empty();
}

Result<void> remove_long_term_device(LongTermStore& store, const MacAddress& mac) {
  // Refused before anything is forgotten: the device stays as it was, whole.
  if (auto linked = store.refuse_linked_dir(); !linked) return linked;
  // No checkpoint is written while the removal runs: the one on disk is either older than the
  // removal, and the removal's line in the record names it, or newer, written without the
  // device's hour. (Both run on the storage lane, so neither waits for the other there.)
  std::lock_guard checkpoint_lock(store.accumulator_file_mutex());
  // The last checkpoint may hold the device's hour in progress, and the next one may be ten
  // minutes away: a crash meanwhile would bring that hour back at the next start, to be closed
  // into a new ring file at the hour's end. So a line in the removal record, flushed to disk,
  // keeps it out of every start until the next checkpoint. Writing it is the first step that can
  // fail, and it can be taken back, so it runs before anything is destroyed: when a step fails,
  // the line goes, the hour goes back and the device keeps all of its history. The traffic cycle
  // does not touch a device under removal, so nothing else has taken its place.
  std::optional<DeviceStatsAccumulator> hour;
  {
    std::lock_guard lock(store.accumulators.mutex);
    if (auto node = store.accumulators.value.extract(mac)) hour = std::move(node.mapped());
  }
  std::optional<RecordedRemoval> recorded;
  bool ring_files_removed = false;
  const auto undo = [&] {
    if (recorded) {
      if (auto taken = recorded->take_back(); !taken) {
        // The hour stays in memory, and the next checkpoint, which holds it, makes the line moot.
        logging::get(logging::kStorageTraffic)
            ->error(
                "Failed to take the removal of {} out of the device removal record: {}; until "
                "the next checkpoint a start would leave out its hour in progress",
                mac_to_hex(mac), format_error_inline(taken.error()));
      }
    }
    if (hour) {
      std::lock_guard lock(store.accumulators.mutex);
      store.accumulators.value.try_emplace(mac, std::move(*hour));
    }
    if (ring_files_removed) {
      // A copy under another name may have held the ring: the next flush writes it again.
      std::lock_guard lock(store.rings.mutex);
      if (auto ring = store.rings.value.find(mac); ring != store.rings.value.end()) {
        ring->second.dirty = true;
      }
    }
  };
  const auto checkpoint = identify_checkpoint_file(store.dir() / kAccumulatorFileName);
  if (!checkpoint) {
    undo();
    return std::unexpected(checkpoint.error());
  }
  // Without a checkpoint on disk no start can bring the hour back.
  if (*checkpoint) {
    auto appended = RecordedRemoval::append(store.dir() / kRemovalRecordFileName,
                                            {.mac = mac, .checkpoint = **checkpoint});
    if (!appended) {
      undo();
      return std::unexpected(appended.error());
    }
    recorded.emplace(std::move(*appended));
  }
  {
    // Under the file lock, so that a closed hour waiting for its slot write either lands before
    // the file goes or finds the ring gone and stays out of it. Nothing here waits for another
    // store lock but the brief ones of the maps.
    const auto file_lock = store.ring_file_lock(mac);
    std::lock_guard file_guard(*file_lock);
    if (auto linked = store.refuse_linked_dir(); !linked) {
      undo();
      return linked;
    }
    const auto others = other_device_history_files(store.dir(), mac);
    if (!others) {
      undo();
      return std::unexpected(others.error());
    }
    // The copies first and the device's own file last: a failure then leaves the history that a
    // start loads, and that the daemon writes to, as it was.
    std::vector<std::filesystem::path> files = *others;
    files.push_back(ring_file_path(store.dir(), mac));
    for (const auto& path : files) {
      std::error_code ec;
      std::filesystem::remove(path, ec);
      if (ec) {
        undo();
        return std::unexpected(os_error(fmt::format("remove {}", path.string()), ec.value()));
      }
      ring_files_removed = true;
    }
    {
      std::lock_guard lock(store.rings.mutex);
      store.rings.value.erase(mac);
    }
    {
      // Its closed hours still waiting for their slot writes belong to the deleted history: left
      // queued, they would land in the ring file of the device's next life.
      const auto of_device = [&](const ClosedHour& closed) { return closed.mac == mac; };
      {
        std::lock_guard lock(store.unwritten_hours.mutex);
        std::erase_if(store.unwritten_hours.value, of_device);
      }
      {
        std::lock_guard lock(store.failed_hour_writes.mutex);
        std::erase_if(store.failed_hour_writes.value, of_device);
      }
      std::lock_guard lock(store.carried_hours.mutex);
      store.carried_hours.value.erase(mac);
    }
    {
      // Deleting the device is the owner's decision about that file too.
      std::lock_guard lock(store.kept_ring_files.mutex);
      store.kept_ring_files.value.erase(mac);
    }
    {
      std::lock_guard lock(store.unread_ring_files.mutex);
      store.unread_ring_files.value.erase(mac);
    }
  }
  {
    std::lock_guard lock(store.absent_baselines.mutex);
    store.absent_baselines.value.erase(mac);
  }
  // The files' removal must last as well. Past their unlink nothing can put them back, so the
  // removal stands even when this flush fails: answered as failed, it would say nothing was
  // removed while every start finds it removed. Only a power loss before the directory's next
  // flush could still bring the files back; the warning says so.
  std::error_code ec;
  if (!std::filesystem::is_directory(store.dir(), ec)) return {};
  if (auto synced = store.sync_dir(); !synced) {
    logging::get(logging::kStorageTraffic)
        ->warn("Device {} removed, but the removal of its files from {} is not synced to disk: {}",
               mac_to_hex(mac), store.dir().string(), format_error_inline(synced.error()));
  }
  return {};
}

}  // namespace mp

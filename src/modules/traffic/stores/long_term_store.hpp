#pragma once

// The traffic module's long-term store: per device the hourly history (LongTermRing, mirrored by
// its ring file) and the hour in progress (DeviceStatsAccumulator, checkpointed in
// accumulator.json). Shared by the traffic cycle, the start-up loaders and the HTTP handlers.
//
// Locks: `accumulators` and `rings` each have their own mutex; code that needs both takes
// `accumulators` first. `absent_baselines` is taken before the device table. Ring files are written
// under a per-device file lock (ring_file_lock), so the hour-close update, the flush and the
// version-4 conversion of one file never interleave.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

#include "modules/traffic/device_baseline.hpp"
#include "modules/traffic/stores/device_stats.hpp"
#include "modules/traffic/stores/long_term_ring.hpp"
#include "utils/atomic_file.hpp"
#include "utils/clock.hpp"
#include "utils/data_directory.hpp"
#include "utils/error.hpp"
#include "utils/guarded.hpp"
#include "utils/lan_wan_counters.hpp"
#include "utils/mac.hpp"

namespace mp {

class BlockingPool;

using LongTermRingMap = std::map<MacAddress, LongTermRing>;

// A closed hour already in its device's ring, waiting for its ring-file write.
struct ClosedHour {
  MacAddress mac{};
  std::uint64_t slot_key = 0;
  HourlyRecord record;
  // The ring as this hour left it: its revision and how many slots it held, and whether its
  // file held everything else (the ring was clean before). A slot write that leaves the file
  // with as many entries then makes the file a whole copy of the ring at that revision.
  std::uint64_t ring_revision = 0;
  std::size_t ring_slots = 0;
  bool ring_was_clean = false;
  // An earlier write of this hour failed (and said so): it waits in failed_hour_writes.
  bool write_failed = false;
};

// What the checkpoints carry for a device whose closed hour did not reach its ring file.
struct CarriedHour {
  // Its hour as the checkpoint on disk held it when read; none when it held none.
  std::optional<DeviceStatsAccumulator> hour;
  // The end of the device's newest failed hour when it was read: a later failure of a device
  // the checkpoint held nothing of is read for again, as its hour since may be there.
  std::uint64_t read_for_end_ms = 0;
};

class LongTermStore {
 public:
  // `dir` is the data directory's metrics/longterm. `capacity` is given to new rings (0 means
  // 3600); `flush_interval` is --traffic-flush-interval in seconds.
  LongTermStore(DataSubdirectory dir, std::uint32_t capacity, std::uint32_t flush_interval,
                std::shared_ptr<const Clock> clock = std::make_shared<SystemClock>());
  // A directory of its own, with no way below a data directory to watch.
  LongTermStore(std::filesystem::path dir, std::uint32_t capacity, std::uint32_t flush_interval,
                std::shared_ptr<const Clock> clock = std::make_shared<SystemClock>());

  const std::filesystem::path& dir() const { return dir_; }
  // Looked at before every write, rename or removal in dir(): refuse_linked_subdirectory's
  // error when a directory below the data directory on the way to it is a symbolic link.
  Result<void> refuse_linked_dir() const {
    return refuse_linked_subdirectory(place_.data_dir, place_.relative);
  }
  // Flushes dir() to disk once ring files in it were renamed or removed: sync_directory, unless
  // a stand-in was set (a test's failing disk). Set before the store is shared.
  using DirectorySyncer = std::function<Result<void>(const std::filesystem::path&)>;
  void sync_dir_with(DirectorySyncer syncer) { sync_dir_ = std::move(syncer); }
  Result<void> sync_dir() const { return sync_dir_(dir_); }
  std::uint32_t capacity() const { return capacity_; }
  std::uint32_t flush_interval() const { return flush_interval_; }
  const Clock& clock() const { return *clock_; }

  // The hourly history per device.
  Guarded<LongTermRingMap> rings;
  // The hour in progress per device.
  Guarded<AccumulatorMap> accumulators;
  // The stored totals (hourly records plus the hour in progress) of every device that start-up
  // found history for but no device: one asleep during the restart. Each is handed to its device
  // when the device comes back (resume_returned_devices), so that its totals and its hour in
  // progress go on from where they were instead of starting again from nothing.
  Guarded<std::map<MacAddress, DeviceBaseline>> absent_baselines;
  // Devices whose ring file start-up could neither read (a damaged header, another version, a
  // read error) nor move aside: the file may hold history that no other copy has, so this run
  // never writes it. Their hours closed in this run stay in memory only.
  Guarded<std::set<MacAddress>> kept_ring_files;
  // Ring files that start-up could not open or read, for a cause that may pass (too many open
  // files, an I/O error), per device: left in place, and read again before anything writes the
  // device's ring file (read_unread_ring_files), so that no write replaces history that was not
  // taken in.
  Guarded<std::map<MacAddress, std::vector<std::filesystem::path>>> unread_ring_files;

  // The lock that serialises the writes of one device's ring file. While it is held, `rings`
  // and `absent_baselines` may be taken only briefly (a copy, a flag change, a late file's
  // hours), never `accumulators`, and no checkpoint may start: accumulator_file_mutex and
  // hour_writes_mutex come before it.
  std::shared_ptr<std::mutex> ring_file_lock(const MacAddress& mac);

  // Serialises the writers of accumulator.json and of the removal record that goes with it
  // (removed_devices.txt: the checkpoints and the device removals); taken before `accumulators`,
  // which a writer holds only to copy the map, so readers never wait on the disk.
  std::mutex& accumulator_file_mutex() { return accumulator_file_mutex_; }

  // Closed hours in their rings whose slot writes have not run yet, in close order. The cycle
  // queues them while it holds `accumulators` (the same hold that starts the next hour), so a
  // checkpoint that copied a new hour finds the closed one here or already in its file.
  Guarded<std::vector<ClosedHour>> unwritten_hours;

  // Closed hours whose slot write failed (a full or read-only disk, something else at the ring
  // file's path), per device in close order. Each is written again, before the queued hours, by
  // every later write_queued_hours (so at every checkpoint) until it lands, or until a flush has
  // rewritten its ring file whole. While one waits here, the checkpoints carry its device's hour
  // as the checkpoint on disk held it then (carried_hours). Added to under the hour's ring file
  // lock, and only while its ring still holds the hour, so that a device removal (which clears it
  // under that lock) leaves none behind.
  Guarded<std::vector<ClosedHour>> failed_hour_writes;

  // Per device with hours in failed_hour_writes, what every checkpoint writes in place of its
  // hour in progress until its hours land (see save_accumulators). Changed only under
  // accumulator_file_mutex.
  Guarded<std::map<MacAddress, CarriedHour>> carried_hours;

  // Held by the writer of the queued hours from taking them to the end of their writes; taken
  // after accumulator_file_mutex and before any ring file lock.
  std::mutex& hour_writes_mutex() { return hour_writes_mutex_; }

  // Where the ring-file writes of one batch (an hour's slot writes, a flush) may run beside the
  // thread that writes the batch: up to `helpers` tasks of `pool` (see run_helped_batch). The store
  // does not keep the pool alive (it is a lane of the set that runs the store's own work):
  // without it, as without a pool, that thread writes them alone. Set before the store is
  // shared.
  void share_ring_writers(const std::shared_ptr<BlockingPool>& pool, std::size_t helpers) {
    ring_write_pool_ = pool;
    ring_write_helpers_ = helpers;
  }
  std::shared_ptr<BlockingPool> ring_write_pool() const { return ring_write_pool_.lock(); }
  std::size_t ring_write_helpers() const { return ring_write_helpers_; }

 private:
  DataSubdirectory place_;
  std::filesystem::path dir_;
  std::uint32_t capacity_;
  std::uint32_t flush_interval_;
  std::shared_ptr<const Clock> clock_;
  DirectorySyncer sync_dir_ = sync_directory;
  std::mutex file_locks_mutex_;
  std::mutex accumulator_file_mutex_;
  std::mutex hour_writes_mutex_;
  std::map<MacAddress, std::shared_ptr<std::mutex>> file_locks_;
  std::weak_ptr<BlockingPool> ring_write_pool_;
  std::size_t ring_write_helpers_ = 0;
};

// Rows (words 0..30) of the ring's records in use whose ts_start_ms lies in [start_ms, end_ms),
// by ts_start_ms ascending (stable: equal starts keep slot-key order). The caller holds `rings`.
std::vector<RingRow> collect_ring_records(const LongTermRing& ring, std::uint64_t start_ms,
                                          std::uint64_t end_ms);

// collect_ring_records of the device's ring under the `rings` lock; empty without a ring.
std::vector<RingRow> query_ring_range(const LongTermStore& store, const MacAddress& mac,
                                      std::uint64_t start_ms, std::uint64_t end_ms);

// The four byte counts of the device's records that collect_ring_records would give, summed
// (each sum stopping at 2^64 - 1), and how many there are; taken under the `rings` lock without
// copying a row. Zero without a ring.
struct RingRangeSum {
  LanWanCounters bytes;
  std::size_t records = 0;
};
RingRangeSum sum_ring_range(const LongTermStore& store, const MacAddress& mac,
                            std::uint64_t start_ms, std::uint64_t end_ms);

// The bytes of the hour in progress per device (total - baseline, 0 when below).
std::map<MacAddress, LanWanCounters> snapshot_current_hour(const LongTermStore& store);
// The same for the devices whose hour in progress is the hour of `now_ms`: one whose hour is over
// (its device away, or the tick that closes it not come yet) belongs to that hour, not to the
// current one, and no history reply counts it there.
std::map<MacAddress, LanWanCounters> snapshot_current_hour(const LongTermStore& store,
                                                           std::uint64_t now_ms);

// Records that the device's ring file must not be written in this run (see kept_ring_files).
void keep_ring_file(LongTermStore& store, const MacAddress& mac);
bool ring_file_kept(const LongTermStore& store, const MacAddress& mac);

// Whether an hour of the device ending at `end_ms` may be closed into its ring now
// (slot_free_for): while the slot it would take holds a record ending in that clock hour or a
// later one, the hour goes on instead. The caller may hold `accumulators` but not `rings`.
bool hour_may_close(const LongTermStore& store, const MacAddress& mac, std::uint64_t end_ms);

// The first half of an hour close, after close_accumulator_hour and once hour_may_close said so:
// puts the record into the device's ring (created with the store's capacity when missing;
// marked dirty). The caller may hold `accumulators` (lock order) but not `rings`.
ClosedHour place_closed_hour(LongTermStore& store, const MacAddress& mac, HourlyRecord record);

// The second half, run with no store lock held: writes each hour's slot into its ring file under
// that file's lock, logging "Immediately persisted slot for MAC {} at {}" (debug) or "Failed to
// immediately persist slot for MAC {}: {}" (error). A failed file does not stop the others; the
// first error is returned. A failed hour, and the later hours of its device in the batch (which
// its file must not hold before it), go to failed_hour_writes to be written again. A slot is not
// written while a
// directory on the way to its file is a symbolic link (refuse_linked_dir's error, as a failed
// write). Devices are written side by side on the store's ring writers (the hours of one device one
// after another, in close order); the directory is flushed once for the whole batch before anything
// is reported, and the lines are logged in close order once the batch has ended. A written slot
// clears the ring's dirty flag when the file is now a whole copy of the ring (the ring was clean
// before the hour, the file holds as many entries) and the ring has not changed since; otherwise
// the ring stays dirty and a later flush rewrites the file. A ring file that start-up left unread
// is read again first (read_unread_ring_files). A kept ring file (kept_ring_files) is not written,
// with a warning; the hour of a device deleted since its close (no ring any more) is not written
// either.
Result<void> persist_closed_hours(LongTermStore& store, const std::vector<ClosedHour>& closed);

// Hands closed hours (from place_closed_hour) to the writer of unwritten_hours. The caller may
// hold `accumulators`.
void queue_closed_hours(LongTermStore& store, std::vector<ClosedHour> closed);

// Writes the hours whose earlier write failed again: the ring files of their devices are
// rewritten whole from the rings, which hold them and the queued hours of those devices (a
// rewrite also replaces a file that a slot write refuses to update), one directory flush for all;
// each hour that lands is logged (info, "Wrote the hour ending {} of MAC {} to its ring file after
// an earlier failure"), one that fails again is not logged again and stays in failed_hour_writes.
// Then writes every other queued hour with persist_closed_hours (which logs each failure).
// Returns the first error; nothing to write is success. Call it with no store lock held.
Result<void> write_queued_hours(LongTermStore& store);

// Whether a closed hour whose write failed still waits for its ring file.
bool hour_writes_failed(LongTermStore& store);

// After a ring's copy at `revision` reached its file: clears its dirty flag unless the ring
// changed since that copy (an hour closed meanwhile), which keeps it for the next flush.
void mark_ring_written(LongTermStore& store, const MacAddress& mac, std::uint64_t revision);

// What a flush is for; its accumulator failure says so.
enum class FlushOccasion { shutdown, persist_request };

// Saves the accumulators (a failure is logged, and returned, as "Failed to save accumulators
// during shutdown: {}", or "... for a persist request: {}", with the whole cause in the
// message), then rewrites every dirty ring file but the kept ones (one that start-up left unread
// is read again first: see read_unread_ring_files), side by side on the store's
// ring writers, with one directory flush for them all (each refused as a failed write while a
// directory on the way to it is a symbolic link); failures are logged ("Failed to write
// ring file for MAC {}: {}") in device order once every file is done. A ring file that cannot be
// written does not stop the others. The first error (the accumulators' or a ring file's) is
// returned. A ring's dirty flag is cleared only when the ring did not change between its copy
// and the end of its write.
Result<void> flush_traffic_storage(LongTermStore& store,
                                   FlushOccasion occasion = FlushOccasion::shutdown);

// Whether the store keeps any history of the device: an hour in progress, hours in a ring, a
// baseline waiting for its return, a ring file kept as it is, or a file of its history on disk
// (its ring file, or a copy under another name or set aside; see other_device_history_files).
bool holds_device_history(LongTermStore& store, const MacAddress& mac);

// Device deletion: appends the device to the removal record (removed_devices.txt) when a
// checkpoint is on disk, flushed to disk, so that no start brings back the hour in progress that
// checkpoint may hold; then removes the copies of its ring file under other names or set aside
// (other_device_history_files) and its ring file (a missing file is fine), forgets its hour in
// progress, its ring and its waiting baseline, and flushes the directory (sync_dir): once this
// succeeds no crash can bring the device's history back. Its cost does not grow with the other
// devices: the checkpoint is not rewritten. A failed step takes the line back out of the record,
// gives the hour back and leaves the ring and its file (the copies under other names or set
// aside, which go first, may be gone): the device keeps its history, and the error says nothing
// was removed. The last flush comes after the files are gone, which nothing undoes: its failure
// leaves the removal standing and is logged (warn) "Device {mac hex} removed, but the removal of
// its files from {dir} is not synced to disk: {error}", not returned.
// Refused as a whole, before anything is removed, while a directory on the way to the files is a
// symbolic link. Holds the checkpoint's lock (accumulator_file_mutex) throughout. Returns the first
// error; the caller must not hold any of the store's locks (ring-file locks included).
Result<void> remove_long_term_device(LongTermStore& store, const MacAddress& mac);

}  // namespace mp

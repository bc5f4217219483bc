#include "modules/traffic/files/history_load.hpp"

#include <algorithm>
#include <map>
#include <mutex>
#include <string_view>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "modules/traffic/cycle/tick_periods.hpp"
#include "modules/traffic/files/accumulator_file.hpp"
#include "modules/traffic/files/removal_record.hpp"
#include "modules/traffic/files/ring_file.hpp"
#include "modules/traffic/files/ring_file_load.hpp"
#include "modules/traffic/files/ring_migration.hpp"
#include "modules/traffic/files/unread_ring_files.hpp"
#include "modules/traffic/stores/long_term_store.hpp"
#include "utils/clock.hpp"
#include "utils/files.hpp"
#include "utils/log.hpp"
#include "utils/move_aside.hpp"

namespace mp {
namespace {

namespace fs = std::filesystem;
// Older than an hour (to the second, rounded down): the hour it describes is over.
constexpr std::uint64_t kMaxAccumulatorAgeMs = 3'600'999;
constexpr std::uint64_t kMaxAccumulatorAgeS = 3600;

Error listing_error(const fs::path& dir, const std::error_code& ec) {
  return Error(fmt::format("read directory {}", dir.string()), {os_error_text(ec.value())});
}

// Whether the device's ring holds the hour that started at `ts_start_ms`.
bool ring_holds_hour(LongTermStore& store, const MacAddress& mac, std::uint64_t ts_start_ms) {
  std::lock_guard lock(store.rings.mutex);
  const auto ring = store.rings.value.find(mac);
  return ring != store.rings.value.end() && holds_hour_starting(ring->second, ts_start_ms);
}

// A ring file start-up could not read.
struct UnreadableRing {
  MacAddress mac{};
  fs::path path;
  RingLoadFailure failure;
};

// What the scan of the directory found: per device the file that holds its ring, in the order
// the devices were first found, and the files that hold none.
struct RingScan {
  std::vector<LoadedRing> rings;
  std::map<MacAddress, std::size_t> ring_of;
  // Version-4 files of a device that has a version-5 file: older copies, never converted over it.
  std::vector<LoadedRing> superseded;
  std::vector<UnreadableRing> unreadable;

  void add(LoadedRing loaded, const fs::path& dir) {
    const auto [at, fresh] = ring_of.try_emplace(loaded.mac, rings.size());
    if (fresh) {
      rings.push_back(std::move(loaded));
      return;
    }
    LoadedRing& chosen = rings[at->second];
    if (holds_the_ring(loaded, chosen, ring_file_path(dir, loaded.mac))) std::swap(loaded, chosen);
    if (loaded.legacy) superseded.push_back(std::move(loaded));
  }

  // Whether `candidate`, rather than `chosen`, holds the ring of their device: a version-5 file
  // over a version-4 one (which a conversion under another name left behind, or an older daemon
  // wrote beside it), then the file under the device's own name, where every write goes;
  // otherwise the first found.
  static bool holds_the_ring(const LoadedRing& candidate, const LoadedRing& chosen,
                             const fs::path& own) {
    if (candidate.legacy != chosen.legacy) return !candidate.legacy;
    return candidate.path == own && chosen.path != own;
  }
};

// An older version-4 copy beside the device's version-5 file: converting it would write its
// older hours over the newer file at every start. Its bytes are kept under another name.
void put_superseded_aside(const LoadedRing& copy, const fs::path& ring_path, std::uint64_t now_ms) {
  auto log = logging::get(logging::kStorageTraffic);
  if (const auto moved = move_file_aside(copy.path, "superseded", now_ms)) {
    log->info("Ring file {} is an older version-4 copy of the ring in {}: moved it aside to {}",
              copy.path.string(), ring_path.string(), moved->string());
  } else {
    log->warn("Ring file {} is an older version-4 copy of the ring in {}; it is left as it is: {}",
              copy.path.string(), ring_path.string(), format_error_inline(moved.error()));
  }
}

}  // namespace

std::optional<MacAddress> ring_file_mac(const fs::path& file_name) {
  const std::string text = file_name.string();
  const auto dot = text.rfind('.');
  if (dot == std::string::npos || dot == 0 || text.substr(dot + 1) != "ring") return std::nullopt;
  return parse_hex_mac(std::string_view(text).substr(0, dot));
}

Result<std::vector<RingRestoreEntry>> load_long_term_rings(LongTermStore& store) {
  const fs::path& dir = store.dir();
  std::vector<RingRestoreEntry> entries;
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return entries;

  RingScan scan;
  std::optional<Error> failure;
  {
    std::lock_guard lock(store.rings.mutex);
    fs::directory_iterator it(dir, ec);
    if (ec) failure = listing_error(dir, ec);
    for (; !failure && it != fs::directory_iterator(); it.increment(ec)) {
      const fs::path path = it->path();
      const auto mac = ring_file_mac(path.filename());
      std::error_code type_ec;
      if (mac && fs::is_regular_file(path, type_ec)) {
        if (auto loaded = load_ring_file(path, *mac)) {
          scan.add(std::move(*loaded), dir);
        } else {
          scan.unreadable.push_back({*mac, path, std::move(loaded.error())});
        }
      }
      // The iterator's own failure shows after increment; checked before the next entry.
      if (ec) failure = listing_error(dir, ec);
    }
    if (!failure && ec) failure = listing_error(dir, ec);
    for (LoadedRing& loaded : scan.rings) {
      entries.push_back({loaded.mac, loaded.last_ipv4});
      // A version-4 ring is still to be converted from its copy here.
      store.rings.value[loaded.mac] = loaded.legacy ? loaded.ring : std::move(loaded.ring);
    }
  }
  if (failure) {
    // A scan cut short changes no file: what it did not see may be the copy that counts.
    for (const UnreadableRing& file : scan.unreadable) {
      logging::get(logging::kStorageTraffic)
          ->warn("{}; it is left as it is and this run does not write it",
                 format_error_inline(file.failure.error));
      keep_ring_file(store, file.mac);
    }
    return std::unexpected(*failure);
  }
  // Files are moved only once the listing has ended: a directory changed while it is read may
  // show an entry twice or not at all.
  const std::uint64_t now_ms = epoch_ms(store.clock());
  for (const UnreadableRing& file : scan.unreadable) {
    if (file.failure.malformed) {
      set_ring_file_aside(store, file.mac, file.path, file.failure.error, now_ms);
    } else {
      leave_ring_file_unread(store, file.mac, file.path, file.failure.error);
    }
  }
  std::vector<PendingRingMigration> legacy;
  for (const LoadedRing& copy : scan.superseded) {
    put_superseded_aside(copy, scan.rings[scan.ring_of.at(copy.mac)].path, now_ms);
  }
  for (LoadedRing& loaded : scan.rings) {
    if (loaded.legacy) legacy.push_back({loaded.mac, std::move(loaded.ring), loaded.path});
  }
  migrate_ring_files_v4(store, legacy);
  return entries;
}

namespace {

// The pairs of a checkpoint that hold an hour still to be accounted for, by MAC: a key that is
// no MAC, a device removed after the checkpoint, and an hour its ring already holds are left
// out, each with its line.
AccumulatorMap hours_to_take(LongTermStore& store, AccumulatorSnapshot& snapshot,
                             std::string_view bytes) {
  auto log = logging::get(logging::kStorageTraffic);
  const auto removed = devices_removed_over(store.dir(), checkpoint_identity(bytes));
  AccumulatorMap hours;
  for (auto& [key, accumulator] : snapshot.accumulators) {
    const auto mac = parse_hex_mac(key);
    if (!mac) {
      log->warn("Invalid MAC address in accumulator file: {}", key);
      continue;
    }
    if (removed.contains(*mac)) {
      log->info("Dropping accumulator of {}: the device was removed after this checkpoint",
                mac_to_hex(*mac));
      continue;
    }
    // A stop between the hour's ring write and the next checkpoint leaves the closed hour in
    // both files; the ring's copy is the one that counts. Only that very hour is left out: a
    // ring that ends after the hour's start without holding it (its record closed while the
    // clock was ahead, or its write failed while a later one landed) does not hold its bytes.
    if (ring_holds_hour(store, *mac, accumulator.ts_start_ms)) {
      log->info("Dropping accumulator of {}: its hour is already in the ring file",
                mac_to_hex(*mac));
      continue;
    }
    hours[*mac] = std::move(accumulator);
  }
  return hours;
}

// A checkpoint too old to resume holds hours that are over: each goes into its device's ring as
// the close of an hour that no later tick closed would have put it there, and into its ring
// file, so that the totals a start rebuilds from the rings keep them however long the router was
// off. The file goes only once every hour is in its ring file; until then it is the only copy on
// disk.
void close_hours_of_old_checkpoint(LongTermStore& store, AccumulatorMap hours,
                                   const std::filesystem::path& path) {
  auto storage_log = logging::get(logging::kStorageTraffic);
  auto monitor_log = logging::get(logging::kMonitor);
  std::vector<ClosedHour> closed;
  closed.reserve(hours.size());
  AccumulatorMap going_on;
  for (auto& [mac, accumulator] : hours) {
    if (hour_may_close(store, mac, end_of_hour(accumulator.ts_end_ms))) {
      closed.push_back(place_closed_hour(store, mac, close_ended_hour(accumulator)));
    } else {
      // The slot it would take holds that hour or a later one (a clock that was behind or
      // ahead): closed now, it would replace it. It goes on as the hour in progress instead.
      accumulator.needs_recalibration = true;
      going_on.emplace(mac, std::move(accumulator));
    }
  }
  const auto written = persist_closed_hours(store, closed);
  storage_log->info("Closed {} hour(s) of the previous session into the ring files", closed.size());
  const std::size_t resumed = going_on.size();
  if (resumed != 0) {
    storage_log->info(
        "Resumed {} hour(s) of the previous session whose slots in their rings hold that hour or "
        "a later one",
        resumed);
    std::lock_guard lock(store.accumulators.mutex);
    store.accumulators.value.merge(going_on);
  }
  // A ring file start-up could not read is never written in this run: its hour is in memory only.
  const bool kept = std::any_of(closed.begin(), closed.end(), [&store](const ClosedHour& hour) {
    return ring_file_kept(store, hour.mac);
  });
  if (!written || kept) {
    storage_log->warn("Keeping {}: an hour it holds did not reach its ring file", path.string());
    return;
  }
  // A resumed hour is in the file until the next checkpoint holds it.
  if (resumed != 0) return;
  std::error_code ec;
  if (!fs::remove(path, ec) && ec) {
    monitor_log->warn(
        "Failed to load accumulator file: {}",
        format_error_inline(os_error(fmt::format("remove {}", path.string()), ec.value())));
  }
}

}  // namespace

void load_accumulators(LongTermStore& store) {
  auto storage_log = logging::get(logging::kStorageTraffic);
  auto monitor_log = logging::get(logging::kMonitor);
  const fs::path path = store.dir() / kAccumulatorFileName;
  std::error_code ec;
  if (fs::symlink_status(path, ec).type() == fs::file_type::not_found || ec) {
    storage_log->debug("No accumulator file found, starting fresh");
    return;
  }
  auto bytes = read_file_bytes(path, kAccumulatorFileLimit);
  if (!bytes) {
    monitor_log->warn("Failed to load accumulator file: {}", format_error_inline(bytes.error()));
    return;
  }
  auto snapshot = decode_accumulator_snapshot(*bytes);
  if (!snapshot) {
    monitor_log->warn("Failed to load accumulator file: {}", snapshot.error().message());
    return;
  }
  const std::uint64_t now = epoch_ms(store.clock());
  const std::uint64_t age_ms = now > snapshot->saved_at_ms ? now - snapshot->saved_at_ms : 0;
  const std::uint64_t age_s = age_ms / 1000;
  if (age_ms > kMaxAccumulatorAgeMs) {
    storage_log->warn(
        "Accumulator file is {} seconds old (>{} seconds), too old to resume: its hours are "
        "closed into the ring files",
        age_s, kMaxAccumulatorAgeS);
    close_hours_of_old_checkpoint(store, hours_to_take(store, *snapshot, *bytes), path);
    return;
  }
  AccumulatorMap hours = hours_to_take(store, *snapshot, *bytes);
  std::lock_guard lock(store.accumulators.mutex);
  AccumulatorMap& accumulators = store.accumulators.value;
  accumulators = std::move(hours);
  for (auto& [mac, accumulator] : accumulators) accumulator.needs_recalibration = true;
  storage_log->info("Restored {} accumulator(s) from previous session ({} seconds ago)",
                    accumulators.size(), age_s);
}

}  // namespace mp

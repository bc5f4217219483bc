#include "modules/traffic/files/history_load.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <system_error>

#include <fmt/format.h>

#include "modules/traffic/files/accumulator_file.hpp"
#include "modules/traffic/files/ring_file.hpp"
#include "modules/traffic/files/ring_migration.hpp"
#include "modules/traffic/stores/long_term_store.hpp"
#include "utils/clock.hpp"
#include "utils/files.hpp"
#include "utils/log.hpp"
#include "utils/owned_fd.hpp"

namespace mp {
namespace {

namespace fs = std::filesystem;
// Older than an hour (to the second, rounded down): the hour it describes is over.
constexpr std::uint64_t kMaxAccumulatorAgeMs = 3'600'999;
constexpr std::uint64_t kMaxAccumulatorAgeS = 3600;

Ipv4Address ipv4_from_record_word(std::uint64_t word) {
  return {static_cast<std::uint8_t>(word >> 24), static_cast<std::uint8_t>(word >> 16),
          static_cast<std::uint8_t>(word >> 8), static_cast<std::uint8_t>(word)};
}

struct LoadedRing {
  MacAddress mac{};
  LongTermRing ring;
  bool legacy = false;  // version 4: to be rewritten as version 5
  std::optional<Ipv4Address> last_ipv4;
};

// The address of the newest record, in reading order: a record newer than every earlier one
// brings its address when it has one, else the one remembered before it stays.
class NewestAddress {
 public:
  void see(const HourlyRecord& record) {
    if (record.ts_start_ms <= newest_start_) return;
    newest_start_ = record.ts_start_ms;
    if (record.ipv4 != 0) address_ = ipv4_from_record_word(record.ipv4);
  }
  std::optional<Ipv4Address> address() const { return address_; }

 private:
  std::uint64_t newest_start_ = 0;
  std::optional<Ipv4Address> address_;
};

// An hour of per-second rate samples is about 360 kB per device in the pretty form: the
// general file limit would refuse a busy network's checkpoint.
constexpr std::uint64_t kAccumulatorFileLimit = std::uint64_t{1} << 30;

// A ring file start-up could not read: it is left as it is, and never written over.
Error unreadable_ring(const fs::path& path, Error cause) {
  return cause.context(fmt::format("Cannot read ring file {}", path.string()));
}

Result<LoadedRing> read_one_ring(const fs::path& path, const MacAddress& mac) {
  auto opened = open_regular_file(path);
  if (!opened)
    return std::unexpected(unreadable_ring(path, Error("open", {opened.error().text()})));
  OwnedFd file = std::move(*opened);
  auto header = probe_ring_header(file.get());
  if (!header) return std::unexpected(unreadable_ring(path, header.error()));
  LoadedRing loaded{.mac = mac, .ring = {}, .legacy = false, .last_ipv4 = std::nullopt};
  NewestAddress newest;
  if (header->version == kRingFileVersion) {
    loaded.ring.capacity = effective_ring_capacity(header->capacity);
    auto contents = read_ring_file(file.get());
    if (!contents) return std::unexpected(unreadable_ring(path, contents.error()));
    if (contents->cut_short()) {
      logging::get(logging::kStorageTraffic)
          ->warn(
              "Ring file {} is cut short: kept the {} whole hourly records before the cut, "
              "dropped {} of the {} it announces ({} bytes of a partial record)",
              path.string(), contents->entries.size(), contents->count - contents->entries.size(),
              contents->count, contents->partial_bytes);
    }
    for (const RingFileEntry& entry : contents->entries) {
      if (entry.record.ts_start_ms == 0) continue;
      loaded.ring.slots[entry.slot_key] = entry.record;
      newest.see(entry.record);
    }
  } else if (header->version == kLegacyRingFileVersion) {
    loaded.ring = read_ring_file_v4(file.get(), header->capacity);
    loaded.legacy = true;
    for (const auto& [key, record] : loaded.ring.slots) newest.see(record);
  } else {
    return std::unexpected(
        unreadable_ring(path, Error(fmt::format("unknown ring file version {}", header->version))));
  }
  loaded.last_ipv4 = newest.address();
  return loaded;
}

Error listing_error(const fs::path& dir, const std::error_code& ec) {
  return Error(fmt::format("read directory {}", dir.string()), {os_error_text(ec.value())});
}

// Per device, the end of the newest hour its ring holds.
std::map<MacAddress, std::uint64_t> newest_closed_hours(LongTermStore& store) {
  std::map<MacAddress, std::uint64_t> newest;
  std::lock_guard lock(store.rings.mutex);
  for (const auto& [mac, ring] : store.rings.value) {
    std::uint64_t end = 0;
    for (const auto& [key, record] : ring.slots) end = std::max(end, record.ts_end_ms);
    if (end != 0) newest.emplace(mac, end);
  }
  return newest;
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

  std::vector<PendingRingMigration> legacy;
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
        if (auto loaded = read_one_ring(path, *mac)) {
          if (loaded->legacy) legacy.push_back({loaded->mac, loaded->ring});
          store.rings.value[loaded->mac] = std::move(loaded->ring);
          entries.push_back({loaded->mac, loaded->last_ipv4});
        } else {
          logging::get(logging::kStorageTraffic)
              ->warn("{}; it is left as it is and this run does not write it",
                     format_error_inline(loaded.error()));
          keep_ring_file(store, *mac);
        }
      }
      // The iterator's own failure shows after increment; checked before the next entry.
      if (ec) failure = listing_error(dir, ec);
    }
    if (!failure && ec) failure = listing_error(dir, ec);
  }
  if (failure) return std::unexpected(*failure);
  migrate_ring_files_v4(store, legacy);
  return entries;
}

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
    storage_log->warn("Accumulator file is {} seconds old (>{} seconds), discarding", age_s,
                      kMaxAccumulatorAgeS);
    if (!fs::remove(path, ec) && ec) {
      monitor_log->warn(
          "Failed to load accumulator file: {}",
          format_error_inline(os_error(fmt::format("remove {}", path.string()), ec.value())));
    }
    return;
  }
  const auto closed = newest_closed_hours(store);
  std::lock_guard lock(store.accumulators.mutex);
  AccumulatorMap& accumulators = store.accumulators.value;
  accumulators.clear();
  for (auto& [key, accumulator] : snapshot->accumulators) {
    const auto mac = parse_hex_mac(key);
    if (!mac) {
      storage_log->warn("Invalid MAC address in accumulator file: {}", key);
      continue;
    }
    // A stop between the hour's ring write and the next checkpoint leaves the closed hour in
    // both files; the ring's copy is the one that counts. The hour after it starts exactly at
    // the closed hour's end, so only an earlier start is the closed hour itself.
    if (auto end = closed.find(*mac);
        end != closed.end() && accumulator.ts_start_ms < end->second) {
      storage_log->info("Dropping accumulator of {}: its hour is already in the ring file",
                        mac_to_hex(*mac));
      continue;
    }
    accumulator.needs_recalibration = true;
    accumulators[*mac] = std::move(accumulator);
  }
  storage_log->info("Restored {} accumulator(s) from previous session ({} seconds ago)",
                    accumulators.size(), age_s);
}

}  // namespace mp

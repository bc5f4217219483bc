#include "modules/traffic/files/ring_migration.hpp"

#include <system_error>

#include "modules/traffic/files/ring_file.hpp"
#include "modules/traffic/files/unread_ring_files.hpp"
#include "modules/traffic/stores/long_term_store.hpp"
#include "utils/log.hpp"

namespace mp {
namespace {

// The version-4 file under another name than the new one, once the new one is on disk.
void remove_converted_source(const PendingRingMigration& pending,
                             const std::filesystem::path& own) {
  if (pending.source.empty() || pending.source == own) return;
  auto log = logging::get(logging::kStorageTraffic);
  std::error_code ec;
  // A file system that ignores case shows one file under both names: it is the new one now.
  if (std::filesystem::equivalent(pending.source, own, ec) || ec) {
    if (ec) {
      log->warn("Failed to remove the version-4 ring file {} after its migration: {}",
                pending.source.string(), os_error_text(ec.value()));
    }
    return;
  }
  if (!std::filesystem::remove(pending.source, ec) && ec) {
    log->warn("Failed to remove the version-4 ring file {} after its migration: {}",
              pending.source.string(), os_error_text(ec.value()));
    return;
  }
  (void)sync_directory(own.parent_path());
  log->info("Removed the version-4 ring file {}: {} holds its ring now", pending.source.string(),
            own.string());
}

}  // namespace

void migrate_ring_files_v4(LongTermStore& store, const std::vector<PendingRingMigration>& queue) {
  auto log = logging::get(logging::kStorageTraffic);
  for (const auto& pending : queue) {
    const auto hex = mac_to_hex(pending.mac);
    log->info("Migrating ring file from v4 to v5 for MAC {}", hex);
    const auto file_lock = store.ring_file_lock(pending.mac);
    std::lock_guard file_guard(*file_lock);
    auto written = store.refuse_linked_dir();
    // The device's own file, which this writes, may be one that the scan could not read: it is
    // read first like before any write of a ring file, so that its hours join the ring (or the
    // file is set aside) instead of being written over. (What the late read leaves waiting for
    // the totals is replaced by the baselines start-up computes from the rings afterwards.)
    LongTermRing ring = pending.ring;
    if (written) {
      read_unread_ring_files(store, pending.mac);
      if (ring_file_kept(store, pending.mac)) continue;
      std::lock_guard lock(store.rings.mutex);
      if (auto it = store.rings.value.find(pending.mac); it != store.rings.value.end()) {
        ring = it->second;
      }
    }
    if (written) written = write_ring_file(store.dir(), pending.mac, ring);
    if (!written) {
      log->error("Failed to migrate ring file for MAC {}: {}", hex,
                 format_error_inline(written.error()));
      continue;
    }
    mark_ring_written(store, pending.mac, ring.revision);
    log->info("Successfully migrated ring file for MAC {}", hex);
    remove_converted_source(pending, ring_file_path(store.dir(), pending.mac));
  }
}

}  // namespace mp

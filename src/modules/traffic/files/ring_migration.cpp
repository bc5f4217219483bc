#include "modules/traffic/files/ring_migration.hpp"

#include <system_error>

#include "modules/traffic/files/ring_file.hpp"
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
    if (auto written = write_ring_file(store.dir(), pending.mac, pending.ring); !written) {
      log->error("Failed to migrate ring file for MAC {}: {}", hex,
                 format_error_inline(written.error()));
      continue;
    }
    {
      std::lock_guard lock(store.rings.mutex);
      auto it = store.rings.value.find(pending.mac);
      if (it != store.rings.value.end() && it->second.revision == pending.ring.revision) {
        it->second.dirty = false;
      }
    }
    log->info("Successfully migrated ring file for MAC {}", hex);
    remove_converted_source(pending, ring_file_path(store.dir(), pending.mac));
  }
}

}  // namespace mp

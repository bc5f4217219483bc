#include "modules/traffic/files/ring_migration.hpp"

#include "modules/traffic/files/ring_file.hpp"
#include "modules/traffic/stores/long_term_store.hpp"
#include "utils/log.hpp"

namespace mp {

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
  }
}

}  // namespace mp

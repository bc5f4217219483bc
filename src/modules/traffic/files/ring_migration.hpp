#pragma once

#include <filesystem>
#include <vector>

#include "modules/traffic/stores/long_term_ring.hpp"
#include "utils/mac.hpp"

namespace mp {

class LongTermStore;

// A version-4 ring file loaded at start-up, waiting to be rewritten as version 5.
struct PendingRingMigration {
  MacAddress mac{};
  LongTermRing ring;
  // The file it was read from; empty when it is the device's own ring file.
  std::filesystem::path source = {};
};

// Rewrites each queued ring as a version-5 file under the device's own name in the store's
// directory, in queue order, and clears the dirty flag of the MAC's ring in the store when the
// write succeeded (and the ring did not change meanwhile). A source under another name (the MAC
// in upper case) is then removed, so the conversion happens once: left, it would be read again
// at the next start and written over the newer file. Never fails: a failed rewrite is logged,
// the version-4 file stays whole (the rewrite is an atomic replacement) and the ring stays
// dirty; a failed removal is logged (the next start then prefers the version-5 file and puts
// the old one aside). A file under the device's own name that the scan left unread is read
// first (read_unread_ring_files): its hours join the ring that is written, or, when it is set
// aside and cannot be moved, the ring is not written. Call it without holding any of the store's
// locks.
void migrate_ring_files_v4(LongTermStore& store, const std::vector<PendingRingMigration>& queue);

}  // namespace mp

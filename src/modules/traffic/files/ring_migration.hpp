#pragma once

#include <vector>

#include "modules/traffic/stores/long_term_ring.hpp"
#include "utils/mac.hpp"

namespace mp {

class LongTermStore;

// A version-4 ring file loaded at start-up, waiting to be rewritten as version 5.
struct PendingRingMigration {
  MacAddress mac{};
  LongTermRing ring;
};

// Rewrites each queued ring as a version-5 file in the store's directory, in queue order, and
// clears the dirty flag of the MAC's ring in the store when the write succeeded (and the ring
// did not change meanwhile). Never fails: a failed rewrite is logged, the version-4 file stays
// whole (the rewrite is an atomic replacement) and the ring stays dirty. Call it without
// holding any of the store's locks.
void migrate_ring_files_v4(LongTermStore& store, const std::vector<PendingRingMigration>& queue);

}  // namespace mp

#pragma once

#include <atomic>
#include <memory>

#include "modules/traffic/cycle/cycle_passes.hpp"
#include "utils/guarded.hpp"
#include "utils/log.hpp"
#include "utils/repeated_failure_log.hpp"

namespace mp {

class BlockingPool;
class LongTermStore;

// The hand-over of the traffic cycle's disk work (the hour close's ring slots, the checkpoint)
// to the module's serial storage lane, so the one-second cycle never waits on a disk. The
// cycle only records what is owed (the closed hours themselves wait in the store); one job at a
// time writes it, in the order it was owed.
struct StorageHandover {
  explicit StorageHandover(std::shared_ptr<LongTermStore> long_term)
      : store(std::move(long_term)) {}

  std::shared_ptr<LongTermStore> store;
  // Owed and not yet taken by a job: the writes of every cycle since, merged.
  Guarded<AccumulatorWrites> owed;
  // A job is on the lane and has not taken `owed` yet.
  std::atomic<bool> queued{false};
  // Touched only by the jobs, which the serial lane runs one at a time.
  RepeatedFailureLog accumulator_saves{logging::kStorageTraffic, "Accumulators saved again"};
};

// Adds `writes` to what is owed and, unless a job that has not started yet will take it, posts
// one to `lane`. A job still waiting then covers every cycle behind it: a slow disk never
// piles up checkpoints. Work posted to `lane` afterwards (the stop's flush) runs after it.
void hand_over_storage(const std::shared_ptr<StorageHandover>& handover,
                       const AccumulatorWrites& writes, BlockingPool& lane);

// The body of one job: takes what is owed and writes it (write_accumulators).
void write_owed_storage(StorageHandover& handover);

}  // namespace mp

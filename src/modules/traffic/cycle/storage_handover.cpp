#include "modules/traffic/cycle/storage_handover.hpp"

#include <mutex>

#include <asio/post.hpp>

#include "runtime/blocking.hpp"

namespace mp {

void hand_over_storage(const std::shared_ptr<StorageHandover>& handover,
                       const AccumulatorWrites& writes, BlockingPool& lane) {
  if (!writes.any()) return;
  {
    std::lock_guard lock(handover->owed.mutex);
    handover->owed.value |= writes;
  }
  // Set after the merge: a job that cleared the flag before our merge takes it or the job we
  // post now does; one that has not cleared it yet takes it itself.
  if (handover->queued.exchange(true)) return;
  asio::post(lane.executor(), [handover] { write_owed_storage(*handover); });
}

void write_owed_storage(StorageHandover& handover) {
  handover.queued.store(false);
  AccumulatorWrites writes;
  {
    std::lock_guard lock(handover.owed.mutex);
    writes = std::exchange(handover.owed.value, AccumulatorWrites{});
  }
  if (writes.any()) write_accumulators(*handover.store, writes, handover.accumulator_saves);
}

}  // namespace mp

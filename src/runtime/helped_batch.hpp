#pragma once

#include <cstddef>
#include <functional>

namespace mp {

class BlockingPool;

// Runs work(0) .. work(count - 1), each exactly once, on the calling thread and on up to
// `helpers` tasks posted to `pool` (none without a pool), and returns once every item has run.
// For a batch of independent disk writes that one thread would do one after another while the
// disk could take several at a time.
//
// The caller works through the items itself and waits only for items a helper has already
// taken, never for a helper to start: a pool that is busy, stopped or drained, or that is the
// caller's own pool, only makes the batch slower. Each helper task runs one item and then posts
// itself again, so other work queued on a shared pool is not held up for a whole batch.
// An exception thrown by an item is rethrown here once every item has run.
void run_helped_batch(BlockingPool* pool, std::size_t helpers, std::size_t count,
                      const std::function<void(std::size_t)>& work);

}  // namespace mp

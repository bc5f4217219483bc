#include "runtime/helped_batch.hpp"

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>

#include <asio/post.hpp>

#include "runtime/blocking.hpp"

namespace mp {
namespace {

// Shared with the helper tasks, which may start after the batch has ended: they then find no
// item left and touch nothing else, so `work` (the caller's) is used only while it waits.
struct BatchState {
  std::mutex mutex;
  std::condition_variable finished;
  std::size_t count = 0;
  std::size_t next = 0;  // the first item no one has taken
  std::size_t done = 0;
  const std::function<void(std::size_t)>* work = nullptr;
  std::exception_ptr first_failure;

  // Takes the next item, if any.
  bool take(std::size_t& item) {
    std::lock_guard lock(mutex);
    if (next == count) return false;
    item = next++;
    return true;
  }

  void run(std::size_t item) {
    std::exception_ptr failure;
    try {
      (*work)(item);
    } catch (...) {
      failure = std::current_exception();
    }
    std::lock_guard lock(mutex);
    if (failure && !first_failure) first_failure = failure;
    if (++done == count) finished.notify_all();
  }

  bool items_left() {
    std::lock_guard lock(mutex);
    return next < count;
  }
};

void post_helper(BlockingPool& pool, std::shared_ptr<BatchState> state) {
  asio::post(pool.executor(), [&pool, state = std::move(state)]() mutable {
    std::size_t item = 0;
    if (!state->take(item)) return;
    state->run(item);
    if (state->items_left()) post_helper(pool, std::move(state));
  });
}

}  // namespace

void run_helped_batch(BlockingPool* pool, std::size_t helpers, std::size_t count,
                      const std::function<void(std::size_t)>& work) {
  if (count == 0) return;
  auto state = std::make_shared<BatchState>();
  state->count = count;
  state->work = &work;
  if (pool != nullptr) {
    // The caller takes one item itself: more helpers than the rest would find nothing to do.
    for (std::size_t i = 0; i < std::min(helpers, count - 1); ++i) post_helper(*pool, state);
  }
  std::size_t item = 0;
  while (state->take(item)) state->run(item);
  std::unique_lock lock(state->mutex);
  state->finished.wait(lock, [&] { return state->done == state->count; });
  if (state->first_failure) std::rethrow_exception(state->first_failure);
}

}  // namespace mp

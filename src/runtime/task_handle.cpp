/*
 * Records how a spawned task ended: finish stores its exception and sets a shared latch, and join
 * waits on that latch and turns any failure into text.
 */
#include "runtime/task_handle.hpp"

#include "utils/log.hpp"

namespace mp {

TaskHandle::TaskHandle(std::string name) : state_(std::make_shared<State>(std::move(name))) {}

void TaskHandle::finish(std::exception_ptr error) const {
  // Stored before the latch is set, so every join woken by the set reads it.
  state_->error = std::move(error);
  state_->finished.set();
}

asio::awaitable<std::optional<std::string>> TaskHandle::join() const {
  co_await state_->finished.wait();
  if (!state_->error) co_return std::nullopt;
  try {
    std::rethrow_exception(state_->error);
  } catch (const std::exception& error) {
    co_return std::string(error.what());
  } catch (...) {
    co_return "task " + state_->name + " failed with an unknown exception";
  }
}

asio::awaitable<void> join_in_order(const TaskList& tasks) {
  for (const auto& task : tasks.handles) {
    if (auto error = co_await task.join()) {
      logging::get(logging::kCommand)->error("Module task error: {}", *error);
    }
  }
}

}  // namespace mp

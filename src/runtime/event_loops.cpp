/*
 * Runs each loop's io_context on a thread of its own until stopped; the work guard keeps run()
 * from returning while idle. Stopping every context before joining any is shared by the destructor
 * and by a failed constructor.
 */
#include "runtime/event_loops.hpp"

#include <algorithm>

namespace mp {

EventLoops::EventLoops(std::size_t count) {
  // A count of zero still gives one loop.
  const auto loops = std::max<std::size_t>(count, 1);
  for (std::size_t i = 0; i < loops; ++i) loops_.push_back(std::make_unique<Loop>());
  try {
    for (auto& loop : loops_) {
      loop->thread = std::thread([context = &loop->context] { context->run(); });
    }
  } catch (...) {
    // A joinable std::thread that is destroyed calls std::terminate, so started threads are joined
    // before rethrowing.
    stop_and_join();
    throw;
  }
}

EventLoops::~EventLoops() {
  stop_and_join();
}

void EventLoops::stop_and_join() {
  for (auto& loop : loops_) loop->context.stop();
  for (auto& loop : loops_) {
    // Threads never started are not joinable.
    if (loop->thread.joinable()) loop->thread.join();
  }
}

asio::any_io_executor EventLoops::executor(std::size_t i) const {
  // at() throws std::out_of_range for an index past size().
  return loops_.at(i)->context.get_executor();
}

std::vector<std::thread::id> EventLoops::threads() const {
  std::vector<std::thread::id> ids;
  for (const auto& loop : loops_) ids.push_back(loop->thread.get_id());
  return ids;
}

std::vector<asio::any_io_executor> EventLoops::executors() const {
  std::vector<asio::any_io_executor> all;
  for (const auto& loop : loops_) all.push_back(loop->context.get_executor());
  return all;
}

}  // namespace mp

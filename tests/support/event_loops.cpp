/*
 * Starts one io_context per loop, each held open by a work guard and run on its own thread; stop()
 * or the destructor stops every context and joins the threads.
 */
#include "support/event_loops.hpp"

namespace mp::testing {

EventLoops::EventLoops(std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    // Concurrency hint 1: the loop's queue is its thread's alone and takes no lock.
    contexts_.push_back(std::make_unique<asio::io_context>(1));
    // The guard keeps run() from returning while the queue is empty.
    guards_.push_back(asio::make_work_guard(*contexts_.back()));
  }
  // Each lambda binds the context on the heap, and the threads start only once every context
  // exists.
  for (auto& context : contexts_) threads_.emplace_back([&context = *context] { context.run(); });
}

EventLoops::~EventLoops() {
  stop();
}

std::vector<asio::any_io_executor> EventLoops::executors() const {
  std::vector<asio::any_io_executor> all;
  for (const auto& context : contexts_) all.emplace_back(context->get_executor());
  return all;
}

asio::any_io_executor EventLoops::executor(std::size_t index) const {
  return contexts_.at(index)->get_executor();
}

std::vector<std::thread::id> EventLoops::threads() const {
  std::vector<std::thread::id> ids;
  for (const auto& thread : threads_) ids.push_back(thread.get_id());
  return ids;
}

void EventLoops::stop() {
  for (auto& context : contexts_) context->stop();
  for (auto& thread : threads_) {
    // The joinable check lets stop() run again from the destructor.
    if (thread.joinable()) thread.join();
  }
}

}  // namespace mp::testing

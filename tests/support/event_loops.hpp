#pragma once

#include <cstddef>
#include <memory>
#include <thread>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

namespace mp::testing {

// N event loops as the daemon runs them: each an io_context for one thread, run by its own
// thread until the object goes away (or stop()), whether or not work is pending.
class EventLoops {
 public:
  explicit EventLoops(std::size_t count);
  ~EventLoops();
  EventLoops(const EventLoops&) = delete;
  EventLoops& operator=(const EventLoops&) = delete;

  std::vector<asio::any_io_executor> executors() const;
  asio::any_io_executor executor(std::size_t index) const;
  // The thread that runs each loop, in loop order.
  std::vector<std::thread::id> threads() const;
  // Stops every loop (what is queued is dropped) and joins the threads.
  void stop();

 private:
  using WorkGuard = asio::executor_work_guard<asio::io_context::executor_type>;
  std::vector<std::unique_ptr<asio::io_context>> contexts_;
  std::vector<WorkGuard> guards_;
  std::vector<std::thread> threads_;
};

}  // namespace mp::testing

#pragma once

#include <cstddef>
#include <memory>
#include <thread>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

namespace mp {

// The daemon's runtime: one event loop per available CPU, each an io_context run by one
// thread with its own queue. One per CPU, because the loops only ever wait in epoll: more
// threads than cores would only take turns, fewer would leave a core idle under load. A task is
// placed on one loop for its life (LoopPlacer), so its timers, waits and cancellations all complete
// on one thread: nothing of a task is ever touched by two threads at once, and no completion is
// handed from one thread to another, which on a shared queue costs a futex wake per hand-over. The
// price is that a loop does not help another: a long pass on a loop delays everything placed there,
// which is why blocking and long work goes to the blocking lanes and why busy tasks are spread over
// the loops. A loop never waits for another: tasks on two loops meet only through posts (WakeTimer,
// Latch).
class EventLoops {
 public:
  // Starts `count` loops (at least one). Throws std::system_error when a thread cannot start.
  explicit EventLoops(std::size_t count);
  // Stops the loops and joins their threads; tasks nobody joined end with them.
  ~EventLoops();
  EventLoops(const EventLoops&) = delete;
  EventLoops& operator=(const EventLoops&) = delete;

  std::size_t size() const { return loops_.size(); }
  asio::any_io_executor executor(std::size_t i) const;
  std::vector<asio::any_io_executor> executors() const;
  // The thread that runs each loop, in loop order.
  std::vector<std::thread::id> threads() const;
  // Stops every loop (what is queued is dropped) and joins the threads; the destructor does it
  // too, so calling it earlier is only needed where the loops must end first.
  void stop() { stop_and_join(); }

 private:
  struct Loop {
    asio::io_context context{1};  // one thread runs it
    asio::executor_work_guard<asio::io_context::executor_type> keep_running{context.get_executor()};
    std::thread thread;
  };
  void stop_and_join();

  std::vector<std::unique_ptr<Loop>> loops_;
};

// Hands out the loops round-robin, so tasks spawned one after another land on different loops
// (the traffic cycle, the DNS drain and the connection cycle apart whenever there are three
// loops). Used by the one task that spawns the others.
class LoopPlacer {
 public:
  // Starts at `first` (modulo the count); `loops` must not be empty.
  LoopPlacer(std::vector<asio::any_io_executor> loops, std::size_t first)
      : loops_(std::move(loops)), next_(first % loops_.size()) {}

  asio::any_io_executor next() {
    const auto& loop = loops_[next_];
    next_ = (next_ + 1) % loops_.size();
    return loop;
  }

  const std::vector<asio::any_io_executor>& all() const { return loops_; }

 private:
  std::vector<asio::any_io_executor> loops_;
  std::size_t next_;
};

}  // namespace mp

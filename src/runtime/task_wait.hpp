#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "runtime/interval_timer.hpp"
#include "runtime/shutdown_notifier.hpp"
#include "runtime/wake_timer.hpp"

namespace mp {

// How a periodic task waits: on one WakeTimer of its own loop, woken by the stop, until the
// nearest of its deadlines. A task that has one duty writes
//   while (co_await wait.tick(schedule)) { ... one pass ... }
// and one with several (a drain, a save, a ring that wakes it) checks wait.stopped(), takes each
// schedule's due tick and each flag, does what is due, and otherwise sleeps until the nearest
// deadline. Nothing is raced, so nothing is cancelled from another thread: a due tick stays due
// until the task takes it, and a stop or a wake that comes at any moment ends the next sleep.
class TaskWait {
 public:
  // `loop` is the task's own executor; `stop` outlives the task.
  TaskWait(const asio::any_io_executor& loop, const ShutdownNotifier& stop);
  TaskWait(const TaskWait&) = delete;
  TaskWait& operator=(const TaskWait&) = delete;

  bool stopped() const { return stop_.notified(); }

  // For whoever else wakes the task (set the flag the task checks first, then wake).
  WakeTimer::Waker waker() const { return timer_.waker(); }

  asio::awaitable<void> sleep_until(WakeTimer::TimePoint deadline) const {
    return timer_.sleep_until(deadline);
  }

  // Sleeps until `schedule`'s next tick is due and takes it (true), or until the stop (false).
  // The stop is checked first at every wake, so a stop and a due tick together end the loop.
  asio::awaitable<bool> tick(IntervalSchedule& schedule) const;

 private:
  const ShutdownNotifier& stop_;
  WakeTimer timer_;
};

}  // namespace mp

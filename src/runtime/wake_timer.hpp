#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>

namespace mp {

// The one timer a task sleeps on. A task never races two waits against each other: it sleeps
// on this timer until its nearest deadline, and whoever else has news for it (the stop, a ring
// that has data, a blocking job that finished) sets its own flag first and then wakes the timer.
// At each wake the task checks every flag and every deadline, so a wake-up can arrive early or
// twice but is never lost:
//   - wake() marks the timer as woken, then posts the cancel of the sleep to the task's loop;
//   - a sleep that begins after the mark returns at once (the mark is taken under the timer's
//     lock, in the same step that starts the wait);
//   - a sleep that began before the mark is cancelled by the posted cancel, which runs after
//     the mark on the loop.
// Everything the timer does runs on the task's loop; the lock only matters when a test runs a
// task on a pool of several threads, where the posted cancel may meet the start of a sleep.
class WakeTimer {
  struct State {
    explicit State(const asio::any_io_executor& loop) : loop(loop), timer(loop) {}
    asio::any_io_executor loop;
    std::atomic<bool> woken{false};
    std::mutex mutex;
    asio::steady_timer timer;
  };

 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  // A copyable handle that wakes the timer from any thread, also after the timer is gone (it
  // then does nothing): a blocking job or a latch may outlive the task that waited on it.
  class Waker {
   public:
    Waker() = default;
    void wake() const;
    bool expired() const { return state_.expired(); }

   private:
    friend class WakeTimer;
    explicit Waker(const std::shared_ptr<State>& state) : state_(state), loop_(state->loop) {}
    std::weak_ptr<State> state_;
    asio::any_io_executor loop_;
  };

  // `loop` is the executor of the task that sleeps: one event loop, or a strand.
  explicit WakeTimer(const asio::any_io_executor& loop);
  WakeTimer(const WakeTimer&) = delete;
  WakeTimer& operator=(const WakeTimer&) = delete;

  Waker waker() const { return Waker(state_); }
  void wake() const { waker().wake(); }

  // Returns at `deadline`, at a wake, or when the awaiting coroutine is cancelled, whichever
  // comes first; a wake that came since the last sleep ended makes it return at once.
  asio::awaitable<void> sleep_until(TimePoint deadline) const;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace mp

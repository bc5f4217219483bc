#pragma once

#include <functional>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "runtime/latch.hpp"
#include "runtime/wake_timer.hpp"

namespace mp {

// The notify-all signal that ends the daemon's tasks. A stop request is latched: a wait that
// begins after notify() returns at once, so a task busy between two waits, or the main task
// still starting, sees it at its next wait. notify() may be called from any thread but from
// inside a step run through latch().run_unless_set (it waits for the step under way); it wakes
// every waiter by posting to the waiter's own loop.
class ShutdownNotifier {
 public:
  ShutdownNotifier() = default;
  // See Latch: the executor is not needed.
  explicit ShutdownNotifier(const asio::any_io_executor&) {}
  ShutdownNotifier(const ShutdownNotifier&) = delete;
  ShutdownNotifier& operator=(const ShutdownNotifier&) = delete;

  void notify() { stop_.set(); }
  // Logs the stop's first line in `announce` and notifies, unless a stop was requested already
  // (then neither; says whether it notified): every line that must come before the stop
  // (Latch::run_unless_set on latch()) comes before that one, or not at all.
  bool notify_after(const std::function<void()>& announce) { return stop_.set_after(announce); }
  bool notified() const { return stop_.is_set(); }
  // Any coroutine on any loop; never misses a notify that comes before or during it.
  asio::awaitable<void> wait() const { return stop_.wait(); }
  // For a task that sleeps on one timer: the stop wakes it, and it checks notified().
  void wake_on_notify(const WakeTimer& timer) const { stop_.wake_on_set(timer); }
  // The stop as a latch, for a waiter that may outlive this notifier (copies share the event).
  const Latch& latch() const { return stop_; }

 private:
  Latch stop_;
};

}  // namespace mp

#pragma once

#include <chrono>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>

namespace mp {

// What a periodic task does with ticks it missed while a pass ran late.
enum class MissedTicks {
  // Every missed tick fires at once, one after another, until the schedule has caught up.
  burst,
  // One tick fires at once; later ticks fall again on the original multiples of the period.
  skip,
};

// A periodic timer for a task loop: the first tick is due at once, the next ones every period.
// `tick()` may lose a race (`||`) against a stop wait; a cancelled tick does not advance the
// schedule, so the next call waits for the same tick again.
class IntervalTimer {
 public:
  IntervalTimer(asio::any_io_executor executor, std::chrono::steady_clock::duration period,
                MissedTicks missed);

  asio::awaitable<void> tick();

  // The deadline of the next tick (for tests of the schedule).
  std::chrono::steady_clock::time_point next_deadline() const { return next_; }

  // Moves the schedule forward after a tick that completed at `now`.
  static std::chrono::steady_clock::time_point following(std::chrono::steady_clock::time_point due,
                                                         std::chrono::steady_clock::time_point now,
                                                         std::chrono::steady_clock::duration period,
                                                         MissedTicks missed);

 private:
  asio::steady_timer timer_;
  std::chrono::steady_clock::duration period_;
  MissedTicks missed_;
  std::chrono::steady_clock::time_point next_;
};

}  // namespace mp

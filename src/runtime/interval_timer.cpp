#include "runtime/interval_timer.hpp"

#include <asio/use_awaitable.hpp>

namespace mp {

IntervalTimer::IntervalTimer(asio::any_io_executor executor,
                             std::chrono::steady_clock::duration period, MissedTicks missed)
    : timer_(std::move(executor)),
      period_(period),
      missed_(missed),
      next_(std::chrono::steady_clock::now()) {}

asio::awaitable<void> IntervalTimer::tick() {
  timer_.expires_at(next_);
  co_await timer_.async_wait(asio::use_awaitable);
  next_ = following(next_, std::chrono::steady_clock::now(), period_, missed_);
}

std::chrono::steady_clock::time_point IntervalTimer::following(
    std::chrono::steady_clock::time_point due, std::chrono::steady_clock::time_point now,
    std::chrono::steady_clock::duration period, MissedTicks missed) {
  auto next = due + period;
  if (missed == MissedTicks::skip && next <= now) {
    // Jump to the first multiple of the period after `now`, counted from the missed tick.
    const auto behind = (now - due) / period;
    next = due + (behind + 1) * period;
  }
  return next;
}

}  // namespace mp

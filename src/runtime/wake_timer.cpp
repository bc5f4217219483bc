#include "runtime/wake_timer.hpp"

#include <system_error>

#include <asio/async_result.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>

namespace mp {

WakeTimer::WakeTimer(const asio::any_io_executor& loop) : state_(std::make_shared<State>(loop)) {}

void WakeTimer::Waker::wake() const {
  // The mark is set before the cancel is posted: see the class comment.
  if (const auto state = state_.lock()) {
    state->woken.store(true);
  } else {
    return;
  }
  asio::post(loop_, [weak = state_] {
    if (const auto state = weak.lock()) {
      const std::lock_guard lock(state->mutex);
      state->timer.cancel();
    }
  });
}

asio::awaitable<void> WakeTimer::sleep_until(TimePoint deadline) const {
  const auto state = state_;
  std::error_code ended;  // expiry or cancel: both only end the sleep
  auto token = asio::redirect_error(asio::use_awaitable, ended);
  // Named before the co_await: GCC 12 destroys a capturing temporary closure twice when it is
  // made inside a co_await expression.
  auto start = [state, deadline](auto handler) {
    const std::lock_guard lock(state->mutex);
    // Woken since the last sleep: an expired deadline completes the wait at once.
    state->timer.expires_at(state->woken.exchange(false) ? TimePoint{} : deadline);
    state->timer.async_wait(std::move(handler));
  };
  co_await asio::async_initiate<decltype(token), void(std::error_code)>(std::move(start), token);
  // A wake that lands from here on is seen by the task's next check: its flag was set before it.
  state->woken.store(false);
}

}  // namespace mp

#include "web/pending_replies.hpp"

#include <asio/this_coro.hpp>

namespace mp {

PendingReplies::PendingReplies() : state_(std::make_shared<State>()) {}

PendingReplies::Hold::Hold(const PendingReplies& replies) : state_(replies.state_) {
  const std::lock_guard lock(state_->mutex);
  ++state_->owed;
}

PendingReplies::Hold::~Hold() {
  std::vector<WakeTimer::Waker> waiters;
  {
    const std::lock_guard lock(state_->mutex);
    if (--state_->owed == 0) waiters.swap(state_->waiters);
  }
  for (const auto& waiter : waiters) waiter.wake();
}

asio::awaitable<void> PendingReplies::none_owed() const {
  const WakeTimer timer(co_await asio::this_coro::executor);
  for (;;) {
    {
      // Registered under the lock that the last release takes: its wake cannot be missed.
      const std::lock_guard lock(state_->mutex);
      if (state_->owed == 0) co_return;
      state_->waiters.push_back(timer.waker());
    }
    co_await timer.sleep_until(WakeTimer::TimePoint::max());
  }
}

}  // namespace mp

#include "web/pending_replies.hpp"

#include <asio/this_coro.hpp>

namespace mp {

PendingReplies::PendingReplies() : state_(std::make_shared<State>()) {}

PendingReplies::Hold::Hold(const PendingReplies& replies) : state_(replies.state_) {
  state_->owed.fetch_add(1);
}

PendingReplies::Hold::~Hold() {
  if (state_->owed.fetch_sub(1) != 1) return;
  std::vector<WakeTimer::Waker> waiters;
  {
    const std::lock_guard lock(state_->mutex);
    waiters.swap(state_->waiters);
  }
  for (const auto& waiter : waiters) waiter.wake();
}

asio::awaitable<void> PendingReplies::none_owed() const {
  const WakeTimer timer(co_await asio::this_coro::executor);
  for (;;) {
    {
      // The count is read after the registration, under the lock that the last release takes
      // after its count: either this sees none owed, or that release sees this waiter.
      const std::lock_guard lock(state_->mutex);
      state_->waiters.push_back(timer.waker());
      if (state_->owed.load() == 0) co_return;
    }
    co_await timer.sleep_until(WakeTimer::TimePoint::max());
  }
}

}  // namespace mp

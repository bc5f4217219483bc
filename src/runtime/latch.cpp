#include "runtime/latch.hpp"

#include <algorithm>

#include <asio/cancellation_type.hpp>
#include <asio/this_coro.hpp>

namespace mp {

Latch::Latch() : state_(std::make_shared<State>()) {}

void Latch::set() {
  set_after([] {});
}

bool Latch::set_after(const std::function<void()>& work) {
  std::vector<WakeTimer::Waker> waiters;
  {
    // Only the gate is held across `work`, so a wait beginning meanwhile is not held up.
    const std::lock_guard gate(state_->gate);
    if (state_->set.load()) return false;
    work();
    // The flag is set under the waiters' lock: a registration after it sees the flag, one
    // before it is in the list taken here.
    const std::lock_guard lock(state_->mutex);
    state_->set.store(true);
    waiters.swap(state_->waiters);
  }
  for (const auto& waiter : waiters) waiter.wake();
  return true;
}

bool Latch::is_set() const {
  return state_->set.load();
}

bool Latch::run_unless_set(const std::function<void()>& work) const {
  const std::lock_guard gate(state_->gate);
  if (state_->set.load()) return false;
  work();
  return true;
}

void Latch::wake_on_set(const WakeTimer& timer) const {
  {
    const std::lock_guard lock(state_->mutex);
    if (!state_->set.load()) {
      auto& waiters = state_->waiters;
      std::erase_if(waiters, [](const WakeTimer::Waker& waiter) { return waiter.expired(); });
      waiters.push_back(timer.waker());
      return;
    }
  }
  timer.wake();
}

asio::awaitable<void> Latch::wait() const {
  if (is_set()) co_return;
  const WakeTimer timer(co_await asio::this_coro::executor);
  wake_on_set(timer);
  while (!is_set()) {
    co_await timer.sleep_until(WakeTimer::TimePoint::max());
    const auto cancelled = (co_await asio::this_coro::cancellation_state).cancelled();
    if (cancelled != asio::cancellation_type::none) co_return;
  }
}

}  // namespace mp

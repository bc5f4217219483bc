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
  auto& state = *state_;
  {
    std::unique_lock gate(state.gate);
    // One set() at a time: a later one waits for the one under way, then finds the flag set.
    state.gate_changed.wait(gate, [&] { return !state.setting; });
    if (state.set.load()) return false;
    // Flagged before the wait, so that the step under way is the last: the next one, which its
    // runner may ask for before this thread has even woken, sees the flag and does not begin.
    state.setting = true;
    state.gate_changed.wait(gate, [&] { return !state.step_under_way; });
  }
  // No step runs or begins from here on, so `work` needs no lock, and a wait beginning meanwhile
  // is not held up. A `work` that throws sets nothing, and lets the steps and a later set() in.
  try {
    work();
  } catch (...) {
    {
      const std::lock_guard gate(state.gate);
      state.setting = false;
    }
    state.gate_changed.notify_all();
    throw;
  }
  std::vector<WakeTimer::Waker> waiters;
  {
    const std::lock_guard gate(state.gate);
    // The flag is set under the waiters' lock: a registration after it sees the flag, one
    // before it is in the list taken here.
    const std::lock_guard lock(state.mutex);
    state.set.store(true);
    state.setting = false;
    waiters.swap(state.waiters);
  }
  state.gate_changed.notify_all();
  for (const auto& waiter : waiters) waiter.wake();
  return true;
}

bool Latch::is_set() const {
  return state_->set.load();
}

bool Latch::run_unless_set(const std::function<void()>& work) const {
  auto& state = *state_;
  {
    std::unique_lock gate(state.gate);
    const auto closed = [&state] { return state.setting || state.set.load(); };
    state.gate_changed.wait(gate, [&] { return closed() || !state.step_under_way; });
    if (closed()) return false;
    state.step_under_way = true;
  }
  // Ends the step also when `work` throws, so that a set() waiting for it is not stuck.
  struct StepEnd {
    State& state;
    ~StepEnd() {
      {
        const std::lock_guard gate(state.gate);
        state.step_under_way = false;
      }
      state.gate_changed.notify_all();
    }
  } const step_end{state};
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

#pragma once

#include <atomic>
#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include <asio/post.hpp>
#include <asio/this_coro.hpp>

#include "runtime/blocking.hpp"
#include "runtime/shutdown_notifier.hpp"
#include "runtime/wake_timer.hpp"

namespace mp {

namespace detail {

template <typename R>
struct AbandonableResult {
  // Written by the lane before `done` is set, read by the waiter only after it saw it set.
  std::optional<R> value;
  std::exception_ptr error;
  std::atomic<bool> done{false};
};

}  // namespace detail

// Runs `work` on `lane` and waits for its result or for the stop, whichever comes first.
// Blocking work cannot be cancelled, so this is the one way a task stops waiting on a slow
// command when the daemon stops: once the stop comes first, the result is none and the caller
// goes on at once; the work still finishes later on its lane and its result is dropped. The
// lanes are drained before the process ends, so that later finish stays bounded and safe.
//
// The caller sleeps on a WakeTimer of its own loop that both the job's end and the stop wake
// (each sets its flag, then posts the wake to the loop), and it checks both flags at every wake:
// neither can be lost, whatever thread it comes from and whenever.
//
// Because the caller may be gone by then, `work` must own everything it touches: capture
// values and shared pointers, never references to the caller's frame. Name the closure before
// the co_await (the GCC 12 fault described at run_blocking). An exception the work throws is
// rethrown to a caller still waiting.
template <typename F>
asio::awaitable<std::optional<std::invoke_result_t<F>>> run_blocking_or_stop(
    BlockingPool& lane, const ShutdownNotifier& stop, F work) {
  using R = std::invoke_result_t<F>;
  static_assert(!std::is_void_v<R>, "return a value so a finished run can be told apart");

  auto state = std::make_shared<detail::AbandonableResult<R>>();
  const WakeTimer timer(co_await asio::this_coro::executor);
  stop.wake_on_notify(timer);
  auto job = [state, waker = timer.waker(), work = std::move(work)]() mutable {
    try {
      state->value.emplace(work());
    } catch (...) {
      state->error = std::current_exception();
    }
    state->done.store(true);
    waker.wake();
  };
  asio::post(lane.executor(), std::move(job));
  while (!state->done.load() && !stop.notified()) {
    co_await timer.sleep_until(WakeTimer::TimePoint::max());
  }
  // When both were ready, the finished result is still worth taking.
  if (!state->done.load()) co_return std::nullopt;
  if (state->error) std::rethrow_exception(state->error);
  co_return std::move(state->value);
}

}  // namespace mp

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
#include "runtime/wait_ends.hpp"
#include "runtime/wake_timer.hpp"

namespace mp {

namespace detail {

template <typename R>
struct QueuedWork {
  // One compare-and-swap from `queued` decides between the work beginning and its withdrawal (by
  // the waiter, or by the lane that finds an end set): withdrawn work never runs, and work that
  // began is never withdrawn.
  enum Phase : int { queued, begun, withdrawn };
  std::atomic<int> phase{queued};
  // Written by the lane before `done` is set, read by the waiter only after it saw it set.
  std::optional<R> value;
  std::exception_ptr error;
  std::atomic<bool> done{false};

  bool move_from_queued(Phase to) {
    int expected = queued;
    return phase.compare_exchange_strong(expected, to);
  }
  // True when the work will never run: withdrawn now, or before (by the lane, which found an end
  // set when it took the work up).
  bool withdraw() {
    int expected = queued;
    return phase.compare_exchange_strong(expected, withdrawn) || expected == withdrawn;
  }
};

}  // namespace detail

// Runs `work` on `lane` and waits for its result, unless one of `ends` comes first (see
// WaitEnds): the result is then none and the caller goes on at once. Blocking work cannot be
// cancelled; what an end can do is keep work that has not begun from ever running (the lane
// passes over it), and leave work under way to finish on its lane with its result dropped. The
// lanes are drained before the process ends, so that later finish stays bounded and safe.
//
// The queued job holds nothing of the caller but a weak wake-up: a job its lane drops at the
// drain keeps no one alive.
//
// The caller sleeps on a WakeTimer of its own loop that the job's end and every end wake (each
// sets its flag, then posts the wake to the loop), and it checks all of them at every wake:
// none can be lost, whatever thread it comes from and whenever.
//
// Name the closure before the co_await (the GCC 12 fault described at run_blocking). An
// exception the work throws is rethrown to a caller still waiting.
template <typename F>
asio::awaitable<std::optional<std::invoke_result_t<F>>> run_blocking_unless(BlockingPool& lane,
                                                                            WaitEnds ends, F work) {
  using R = std::invoke_result_t<F>;
  static_assert(!std::is_void_v<R>, "return a value so a finished run can be told apart");
  using Work = detail::QueuedWork<R>;

  auto state = std::make_shared<Work>();
  const WakeTimer timer(co_await asio::this_coro::executor);
  ends.wake_on_set(timer);
  // The lane looks at the ends too when it takes the work up: an end that came while the
  // waiter's loop was busy elsewhere still keeps the work from beginning. The waiter, woken by
  // that end, finds the work withdrawn.
  auto job = [state, ends, waker = timer.waker(), work = std::move(work)]() mutable {
    if (ends.any_time_set() || ends.before_start_set()) {
      state->withdraw();
      return;
    }
    if (!state->move_from_queued(Work::begun)) return;
    try {
      state->value.emplace(work());
    } catch (...) {
      state->error = std::current_exception();
    }
    state->done.store(true);
    waker.wake();
  };
  asio::post(lane.executor(), std::move(job));
  for (;;) {
    if (state->done.load()) break;
    // When the work ended beside the end, its result is still worth taking.
    if (ends.any_time_set() && !state->done.load()) {
      state->withdraw();
      co_return std::nullopt;
    }
    if (ends.before_start_set() && state->withdraw()) co_return std::nullopt;
    co_await timer.sleep_until(WakeTimer::TimePoint::max());
  }
  if (state->error) std::rethrow_exception(state->error);
  co_return std::move(state->value);
}

// run_blocking_unless with the daemon's stop as the one end, at any time: once the stop comes
// first, the result is none; work that has not begun never runs, and work under way finishes
// later on its lane with its result dropped. This is the one way a task stops waiting on a slow
// command when the daemon stops. Because the caller may be gone by then, `work` must own
// everything it touches: capture values and shared pointers, never references to the caller's
// frame.
template <typename F>
asio::awaitable<std::optional<std::invoke_result_t<F>>> run_blocking_or_stop(
    BlockingPool& lane, const ShutdownNotifier& stop, F work) {
  return run_blocking_unless(lane, WaitEnds{.any_time = {stop.latch()}, .before_start = {}},
                             std::move(work));
}

}  // namespace mp

#include "runtime/signal_task.hpp"

#include <atomic>
#include <csignal>
#include <memory>
#include <system_error>

#include <asio/signal_set.hpp>
#include <asio/this_coro.hpp>

#include "runtime/wake_timer.hpp"
#include "utils/log.hpp"

namespace mp {
namespace {

// The listener's state, shared with its pending wait, which may complete after the task ended.
struct SignalListener {
  explicit SignalListener(const asio::any_io_executor& loop)
      : signals(loop, SIGINT, SIGTERM, SIGHUP) {
    signals.add(SIGQUIT);
  }
  asio::signal_set signals;
  std::atomic<int> arrived{0};
  std::atomic<bool> failed{false};
};

// Keeps one wait armed; each signal bumps the count and wakes the task.
void listen(const std::shared_ptr<SignalListener>& listener, WakeTimer::Waker waker) {
  listener->signals.async_wait([listener, waker](const std::error_code& error, int /*signal*/) {
    if (error) {
      if (error != asio::error::operation_aborted) {
        listener->failed.store(true);
        waker.wake();
      }
      return;
    }
    listener->arrived.fetch_add(1);
    waker.wake();
    listen(listener, waker);
  });
}

}  // namespace

asio::awaitable<void> wait_for_shutdown_signal(std::shared_ptr<ShutdownNotifier> notifier,
                                               Latch released) {
  const auto loop = co_await asio::this_coro::executor;
  std::shared_ptr<SignalListener> listener;
  try {
    listener = std::make_shared<SignalListener>(loop);
  } catch (const std::exception&) {
    co_return;  // no listener: only a detected engine conflict can stop the daemon
  }
  // One timer, woken by a signal, the stop and the release; every flag is checked at each wake.
  const WakeTimer timer(loop);
  notifier->wake_on_notify(timer);
  released.wake_on_set(timer);
  listen(listener, timer.waker());

  while (listener->arrived.load() == 0 && !listener->failed.load() && !notifier->notified()) {
    co_await timer.sleep_until(WakeTimer::TimePoint::max());
  }
  if (listener->arrived.load() > 0 && !notifier->notified()) {
    logging::get(logging::kCommand)->info("Received shutdown signal, gracefully shutting down...");
    notifier->notify();
  }
  // Further signals are swallowed by the listener until the release.
  while (!listener->failed.load() && !released.is_set()) {
    co_await timer.sleep_until(WakeTimer::TimePoint::max());
  }
  listener->signals.cancel();
}

}  // namespace mp

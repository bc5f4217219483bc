#include "runtime/signal_task.hpp"

#include <pthread.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <memory>
#include <system_error>

#include <asio/posix/stream_descriptor.hpp>
#include <asio/this_coro.hpp>

#include "runtime/wake_timer.hpp"
#include "utils/log.hpp"

namespace mp {
namespace {

sigset_t stop_signals() {
  sigset_t signals;
  sigemptyset(&signals);
  for (const int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaddset(&signals, signal);
  return signals;
}

// The signalfd and what it has given so far, shared with its pending wait, which may complete
// after the task ended.
struct SignalListener {
  SignalListener(const asio::any_io_executor& loop, int fd) : descriptor(loop, fd) {}
  asio::posix::stream_descriptor descriptor;
  std::atomic<int> arrived{0};
  std::atomic<bool> failed{false};
};

// Keeps one wait armed; each readable turn takes every queued signal and wakes the task.
void listen(const std::shared_ptr<SignalListener>& listener, WakeTimer::Waker waker) {
  listener->descriptor.async_wait(
      asio::posix::stream_descriptor::wait_read, [listener, waker](const std::error_code& error) {
        if (error) {
          if (error != asio::error::operation_aborted) {
            listener->failed.store(true);
            waker.wake();
          }
          return;
        }
        signalfd_siginfo info;
        for (;;) {
          const auto n = ::read(listener->descriptor.native_handle(), &info, sizeof info);
          if (n == static_cast<ssize_t>(sizeof info)) {
            listener->arrived.fetch_add(1);
            continue;
          }
          if (n < 0 && errno == EINTR) continue;
          if (n < 0 && errno != EAGAIN) listener->failed.store(true);
          break;
        }
        waker.wake();
        listen(listener, waker);
      });
}

}  // namespace

void block_stop_signals() {
  const auto signals = stop_signals();
  ::pthread_sigmask(SIG_BLOCK, &signals, nullptr);
}

asio::awaitable<void> wait_for_shutdown_signal(std::shared_ptr<ShutdownNotifier> notifier) {
  const auto loop = co_await asio::this_coro::executor;
  const auto signals = stop_signals();
  const int fd = ::signalfd(-1, &signals, SFD_NONBLOCK | SFD_CLOEXEC);
  if (fd < 0) co_return;  // no listener: only a detected engine conflict can stop the daemon
  std::shared_ptr<SignalListener> listener;
  try {
    listener = std::make_shared<SignalListener>(loop, fd);
  } catch (const std::exception&) {
    ::close(fd);
    co_return;
  }
  // One timer, woken by a signal and by the stop; both are checked at each wake.
  const WakeTimer timer(loop);
  notifier->wake_on_notify(timer);
  listen(listener, timer.waker());

  while (listener->arrived.load() == 0 && !listener->failed.load() && !notifier->notified()) {
    co_await timer.sleep_until(WakeTimer::TimePoint::max());
  }
  if (listener->arrived.load() > 0) {
    notifier->notify_after([] {
      logging::get(logging::kCommand)
          ->info("Received shutdown signal, gracefully shutting down...");
    });
  }
  listener->descriptor.cancel();
}

}  // namespace mp

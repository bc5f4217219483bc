#include "runtime/signal_task.hpp"

#include <pthread.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <ctime>
#include <future>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include "support/log_capture.hpp"

namespace mp {
namespace {

constexpr const char* kSignalLine =
    "[INFO  marrowtide_pellmoray::command] Received shutdown signal, gracefully shutting down...";
constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

// Runs every handler that is ready, including those the previous ones made ready.
void settle(asio::io_context& io) {
  for (int i = 0; i < 10; ++i) {
    io.restart();
    io.poll();
  }
}

std::ptrdiff_t count_signal_lines(const test::LogCapture& logs) {
  const auto lines = logs.lines();
  return std::count(lines.begin(), lines.end(), kSignalLine);
}

// The stop signals blocked in this thread while it lives, as main blocks them for the daemon.
// The ones still pending are taken before the old mask comes back, so none reaches the test.
class StopSignalsBlocked {
 public:
  StopSignalsBlocked() {
    sigset_t none;
    sigemptyset(&none);
    ::pthread_sigmask(SIG_BLOCK, &none, &saved_);
    block_stop_signals();
  }
  ~StopSignalsBlocked() {
    take_pending();
    ::pthread_sigmask(SIG_SETMASK, &saved_, nullptr);
  }
  // Takes the stop signals that wait for this thread, which a new listener would see at once.
  static void take_pending() {
    sigset_t pending;
    sigemptyset(&pending);
    for (const int signal : kStopSignals) sigaddset(&pending, signal);
    const timespec now{};
    while (::sigtimedwait(&pending, nullptr, &now) > 0) {
    }
  }
  StopSignalsBlocked(const StopSignalsBlocked&) = delete;
  StopSignalsBlocked& operator=(const StopSignalsBlocked&) = delete;

 private:
  sigset_t saved_;
};

// Both ways a stop begins: the first stop signal, or a conflict found by the watcher. Either
// way the task ends with it, and every later stop signal stays without effect: no second
// stop, no line, and the process lives on (here the test process, which one delivered signal
// would end).
TEST(SignalTask, TheFirstStopSignalStopsAndLaterOnesHaveNoEffect) {
  struct Row {
    const char* name;
    int first;  // 0: the stop comes from the watcher
  };
  const Row rows[] = {
      {"SIGINT", SIGINT},   {"SIGTERM", SIGTERM},       {"SIGHUP", SIGHUP},
      {"SIGQUIT", SIGQUIT}, {"stop by the watcher", 0},
  };
  const StopSignalsBlocked blocked;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    test::LogCapture logs;
    asio::io_context io;
    auto notifier = std::make_shared<ShutdownNotifier>(io.get_executor());
    auto task = asio::co_spawn(io, wait_for_shutdown_signal(notifier), asio::use_future);
    settle(io);  // the listener is made and waiting
    ASSERT_FALSE(notifier->notified());
    ASSERT_EQ(task.wait_for(std::chrono::seconds(0)), std::future_status::timeout);

    if (row.first != 0) {
      std::raise(row.first);
    } else {
      notifier->notify();
    }
    settle(io);
    EXPECT_TRUE(notifier->notified());
    EXPECT_EQ(count_signal_lines(logs), row.first != 0 ? 1 : 0);
    ASSERT_EQ(task.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    task.get();

    for (const int signal : kStopSignals) std::raise(signal);
    settle(io);
    EXPECT_EQ(count_signal_lines(logs), row.first != 0 ? 1 : 0);
    StopSignalsBlocked::take_pending();
  }
}

}  // namespace
}  // namespace mp

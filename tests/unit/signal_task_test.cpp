#include "runtime/signal_task.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <future>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include "support/log_capture.hpp"

namespace mp {
namespace {

constexpr const char* kSignalLine =
    "[INFO  marrowtide_pellmoray::command] Received shutdown signal, gracefully shutting down...";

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

// Both ways a stop begins: the first signal, or a conflict found by the watcher. Either way the
// listener stays until the main task releases it, so a signal during the stop is swallowed
// (raising it here would otherwise end this test process).
TEST(SignalTask, HoldsTheListenerThroughTheStopUntilReleased) {
  for (const bool by_signal : {true, false}) {
    SCOPED_TRACE(by_signal ? "stop by signal" : "stop by the watcher");
    test::LogCapture logs;
    asio::io_context io;
    auto notifier = std::make_shared<ShutdownNotifier>(io.get_executor());
    Latch released(io.get_executor());
    auto task = asio::co_spawn(io, wait_for_shutdown_signal(notifier, released), asio::use_future);
    settle(io);  // the listener is installed and waiting
    ASSERT_FALSE(notifier->notified());

    if (by_signal) {
      std::raise(SIGINT);
    } else {
      notifier->notify();
    }
    settle(io);
    EXPECT_TRUE(notifier->notified());
    EXPECT_EQ(count_signal_lines(logs), by_signal ? 1 : 0);

    std::raise(SIGINT);
    std::raise(SIGTERM);
    settle(io);
    EXPECT_EQ(count_signal_lines(logs), by_signal ? 1 : 0);
    EXPECT_EQ(task.wait_for(std::chrono::seconds(0)), std::future_status::timeout);

    released.set();
    settle(io);
    ASSERT_EQ(task.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    task.get();
  }
}

}  // namespace
}  // namespace mp

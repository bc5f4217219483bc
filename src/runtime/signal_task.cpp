#include "runtime/signal_task.hpp"

#include <csignal>
#include <optional>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/redirect_error.hpp>
#include <asio/signal_set.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "utils/log.hpp"

namespace mp {
namespace {

// Whether a signal arrived (false when the wait failed or was cancelled).
asio::awaitable<bool> next_signal(asio::signal_set& signals) {
  std::error_code error;
  co_await signals.async_wait(asio::redirect_error(asio::use_awaitable, error));
  co_return !error;
}

asio::awaitable<void> swallow_signals(asio::signal_set& signals) {
  // Not `while (co_await ...)`: GCC 12 compiles a co_await in a loop condition into a trap
  // when the loop ends.
  for (;;) {
    const bool arrived = co_await next_signal(signals);
    if (!arrived) co_return;
  }
}

}  // namespace

asio::awaitable<void> wait_for_shutdown_signal(std::shared_ptr<ShutdownNotifier> notifier,
                                               Latch released) {
  using namespace asio::experimental::awaitable_operators;
  std::optional<asio::signal_set> signals;
  try {
    signals.emplace(co_await asio::this_coro::executor, SIGINT, SIGTERM, SIGHUP);
    signals->add(SIGQUIT);
  } catch (const std::exception&) {
    co_return;  // no listener: only a detected engine conflict can stop the daemon
  }
  const auto first = co_await (next_signal(*signals) || notifier->wait());
  if (first.index() == 0 && std::get<0>(first)) {
    logging::get(logging::kCommand)->info("Received shutdown signal, gracefully shutting down...");
    notifier->notify();
  }
  co_await (swallow_signals(*signals) || released.wait());
}

}  // namespace mp

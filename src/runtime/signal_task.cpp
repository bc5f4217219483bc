#include "runtime/signal_task.hpp"

#include <csignal>
#include <optional>

#include <asio/redirect_error.hpp>
#include <asio/signal_set.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "utils/log.hpp"

namespace mp {

asio::awaitable<void> wait_for_shutdown_signal(
    std::shared_ptr<std::atomic<bool>> shutdown_requested,
    std::shared_ptr<ShutdownNotifier> notifier) {
  std::optional<asio::signal_set> signals;
  try {
    signals.emplace(co_await asio::this_coro::executor, SIGINT, SIGTERM);
  } catch (const std::exception&) {
    co_return;  // no listener: only a detected engine conflict can stop the daemon
  }
  std::error_code error;
  co_await signals->async_wait(asio::redirect_error(asio::use_awaitable, error));
  if (error) co_return;
  logging::get(logging::kCommand)->info("Received shutdown signal, gracefully shutting down...");
  shutdown_requested->store(true);
  notifier->notify();
  // The listener stays installed for the rest of the process: a second signal changes nothing.
  for (;;) {
    co_await signals->async_wait(asio::redirect_error(asio::use_awaitable, error));
    if (error) co_return;
  }
}

}  // namespace mp

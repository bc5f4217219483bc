#include "web/web_server.hpp"

#include <exception>
#include <memory>
#include <string_view>

#include <fmt/format.h>
#include <asio/co_spawn.hpp>
#include <asio/defer.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>

#include "utils/log.hpp"
#include "web/connection.hpp"
#include "web/socket_wait.hpp"

namespace mp {
namespace {

// A failing accept (descriptors exhausted) would otherwise spin the loop and flood the log.
constexpr std::chrono::milliseconds kAcceptFailurePause{50};
constexpr int kListenBacklog = 128;

// What the accept loop and the stop watcher share; touched only on their one strand.
struct Listener {
  Listener(asio::ip::tcp::acceptor acceptor, asio::strand<asio::any_io_executor> strand)
      : acceptor(std::move(acceptor)), pause(strand) {}

  asio::ip::tcp::acceptor acceptor;
  asio::steady_timer pause;
  bool stopping = false;
};

void report_failure(std::string_view task, std::exception_ptr failure) {
  if (!failure) return;
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    logging::get(logging::kWeb)->error("{}: {}", task, e.what());
  }
}

// Waits once for the stop, then closes the acceptor: the pending accept ends with an error
// that the loop, seeing `stopping`, takes as its end. Waiting here once, instead of racing
// every accept against the stop, keeps the accept path to a single wait.
asio::awaitable<void> close_on_stop(std::shared_ptr<Listener> listener,
                                    ShutdownNotifier& notifier) {
  co_await notifier.wait();
  logging::get(logging::kWeb)->info("Web server received shutdown signal, stopping...");
  listener->stopping = true;
  std::error_code ignored;
  listener->acceptor.close(ignored);
  listener->pause.cancel();
}

asio::awaitable<void> accept_connections(std::shared_ptr<Listener> listener, WebServerState state) {
  static const auto log = logging::get(logging::kWeb);
  ConnectionPermits permits(kMaxHttpConnections);
  const auto executor = listener->acceptor.get_executor();
  const auto deadlines = std::make_shared<DeadlineWatch>(executor);
  while (!listener->stopping) {
    auto [ec, socket] =
        co_await listener->acceptor.async_accept(asio::make_strand(executor), kNoThrowResumeHere);
    if (ec) {
      if (listener->stopping) break;
      log->error("Failed to accept connection: {}", socket_error_text(ec));
      listener->pause.expires_after(kAcceptFailurePause);
      co_await listener->pause.async_wait(kNoThrow);
      continue;
    }
    // The permit is decided here, at the moment of the accept, and never waited for.
    auto permit = permits.try_acquire();
    const bool busy_reply = !permit;
    auto connection_executor = socket.get_executor();
    // The connection starts once this turn of the loop has set up the next accept, and on this
    // thread (a deferred start is queued here, not handed to an idle thread): it usually reads
    // its request and sends its reply without waiting, so serving it inside the loop's turn
    // would leave the listener without a pending accept for the whole request, and handing it
    // to another thread costs a wake-up. A connection accepted meanwhile is queued beside it,
    // where an idle thread takes it.
    auto connection = handle_connection(std::move(socket), state, std::move(permit), deadlines);
    asio::defer(connection_executor, [connection_executor, busy_reply,
                                      connection = std::move(connection)]() mutable {
      asio::co_spawn(connection_executor, std::move(connection),
                     [busy_reply](std::exception_ptr failure, Result<void> written) {
                       if (failure) {
                         report_failure("Error handling connection", failure);
                       } else if (!written && !busy_reply) {
                         log->error("Error handling connection: {}", written.error().message());
                       }
                     });
    });
  }
}

}  // namespace

Result<asio::ip::tcp::acceptor> bind_web_listener(asio::any_io_executor executor,
                                                  std::uint16_t port) {
  const asio::ip::tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), port);
  asio::ip::tcp::acceptor acceptor(executor);
  std::error_code ec;
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(kListenBacklog, ec);
  if (ec) return fail(socket_error_text(ec));
  return acceptor;
}

asio::awaitable<void> serve_web_listener(asio::ip::tcp::acceptor acceptor, WebServerState state,
                                         ShutdownNotifier& notifier) {
  const auto local = acceptor.local_endpoint();
  logging::get(logging::kWeb)
      ->info("HTTP server listening on {}:{}", local.address().to_string(), local.port());
  // The loop and the watcher both touch the acceptor, so they run on one strand.
  auto strand = asio::make_strand(acceptor.get_executor());
  auto listener = std::make_shared<Listener>(std::move(acceptor), strand);
  asio::co_spawn(strand, close_on_stop(listener, notifier), [](std::exception_ptr failure) {
    report_failure("Web server stop watcher failed", failure);
  });
  co_await asio::co_spawn(strand, accept_connections(std::move(listener), std::move(state)),
                          asio::use_awaitable);
}

asio::awaitable<Result<void>> run_web_server(std::uint16_t port, WebServerState state,
                                             ShutdownNotifier& notifier) {
  auto acceptor = bind_web_listener(co_await asio::this_coro::executor, port);
  if (!acceptor) co_return std::unexpected(acceptor.error());
  co_await serve_web_listener(std::move(*acceptor), std::move(state), notifier);
  co_return Result<void>{};
}

}  // namespace mp

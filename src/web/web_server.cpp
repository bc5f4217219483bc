#include "web/web_server.hpp"

#include <fmt/format.h>
#include <asio/co_spawn.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>

#include "utils/log.hpp"
#include "web/connection.hpp"
#include "web/socket_wait.hpp"

namespace mp {
namespace {

using namespace asio::experimental::awaitable_operators;

// A failing accept (descriptors exhausted) would otherwise spin the loop and flood the log.
constexpr std::chrono::milliseconds kAcceptFailurePause{50};
constexpr int kListenBacklog = 128;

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
  static const auto log = logging::get(logging::kWeb);
  ConnectionPermits permits(kMaxHttpConnections);
  const auto local = acceptor.local_endpoint();
  log->info("HTTP server listening on {}:{}", local.address().to_string(), local.port());
  const auto executor = acceptor.get_executor();
  while (true) {
    auto next =
        co_await (acceptor.async_accept(asio::make_strand(executor), kNoThrow) || notifier.wait());
    if (next.index() == 1) {
      log->info("Web server received shutdown signal, stopping...");
      std::error_code ignored;
      acceptor.close(ignored);
      co_return;
    }
    auto& [ec, socket] = std::get<0>(next);
    if (ec) {
      log->error("Failed to accept connection: {}", socket_error_text(ec));
      asio::steady_timer pause(executor, kAcceptFailurePause);
      co_await pause.async_wait(kNoThrow);
      continue;
    }
    // The permit is decided here, at the moment of the accept, and never waited for.
    auto permit = permits.try_acquire();
    const bool busy_reply = !permit;
    auto connection_executor = socket.get_executor();
    asio::co_spawn(connection_executor,
                   handle_connection(std::move(socket), state, std::move(permit)),
                   [busy_reply](std::exception_ptr failure, Result<void> written) {
                     if (failure) {
                       try {
                         std::rethrow_exception(failure);
                       } catch (const std::exception& e) {
                         log->error("Error handling connection: {}", e.what());
                       }
                     } else if (!written && !busy_reply) {
                       log->error("Error handling connection: {}", written.error().message());
                     }
                   });
  }
}

asio::awaitable<Result<void>> run_web_server(std::uint16_t port, WebServerState state,
                                             ShutdownNotifier& notifier) {
  auto acceptor = bind_web_listener(co_await asio::this_coro::executor, port);
  if (!acceptor) co_return std::unexpected(acceptor.error());
  co_await serve_web_listener(std::move(*acceptor), std::move(state), notifier);
  co_return Result<void>{};
}

}  // namespace mp

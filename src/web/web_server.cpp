#include "web/web_server.hpp"

#include <sys/socket.h>

#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>
#include <asio/co_spawn.hpp>
#include <asio/defer.hpp>
#include <asio/socket_base.hpp>
#include <asio/steady_timer.hpp>

#include "runtime/task_handle.hpp"
#include "utils/log.hpp"
#include "web/connection.hpp"
#include "web/socket_wait.hpp"

namespace mp {
namespace {

// A failing accept (descriptors exhausted) would otherwise spin the loop and flood the log.
constexpr std::chrono::milliseconds kAcceptFailurePause{50};
constexpr int kListenBacklog = 128;

using ReusePort = asio::detail::socket_option::boolean<SOL_SOCKET, SO_REUSEPORT>;

// One loop's acceptor, shared by its accept loop and its stop watcher; both run on that loop.
struct Listener {
  explicit Listener(asio::ip::tcp::acceptor acceptor)
      : acceptor(std::move(acceptor)), pause(this->acceptor.get_executor()) {}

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

// Waits once for the stop, then closes the loop's acceptor: the pending accept ends with an
// error that the accept loop, seeing `stopping`, takes as its end. Waiting here once, instead
// of racing every accept against the stop, keeps the accept path to a single wait.
asio::awaitable<void> close_on_stop(std::shared_ptr<Listener> listener, ShutdownNotifier& notifier,
                                    bool announce) {
  co_await notifier.wait();
  if (announce)
    logging::get(logging::kWeb)->info("Web server received shutdown signal, stopping...");
  listener->stopping = true;
  std::error_code ignored;
  listener->acceptor.close(ignored);
  listener->pause.cancel();
}

asio::awaitable<void> accept_connections(std::shared_ptr<Listener> listener, WebServerState state,
                                         ConnectionPermits permits) {
  static const auto log = logging::get(logging::kWeb);
  const auto loop = listener->acceptor.get_executor();
  // The loop's connections file their deadlines here: one timer per loop, touched only on it.
  const auto deadlines = std::make_shared<DeadlineWatch>(loop);
  while (!listener->stopping) {
    auto [ec, socket] = co_await listener->acceptor.async_accept(kNoThrow);
    if (ec) {
      if (listener->stopping) break;
      log->error("Failed to accept connection: {}", socket_error_text(ec));
      listener->pause.expires_after(kAcceptFailurePause);
      co_await listener->pause.async_wait(kNoThrow);
      continue;
    }
    // The permit is decided here, at the moment of the accept, and never waited for; the
    // permits are counted over all loops.
    auto permit = permits.try_acquire();
    const bool busy_reply = !permit;
    // The connection starts once this turn of the loop has set up the next accept: it usually
    // reads its request and sends its reply without waiting, so starting it inline (a spawn
    // runs the coroutine up to its first wait) would leave this acceptor without a pending
    // accept for the whole request.
    auto connection = handle_connection(std::move(socket), state, std::move(permit), deadlines);
    asio::defer(loop, [loop, busy_reply, connection = std::move(connection)]() mutable {
      asio::co_spawn(loop, std::move(connection),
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

// Opens, configures and binds a socket on 127.0.0.1:port; listens when asked.
Result<asio::ip::tcp::acceptor> bind_socket(asio::any_io_executor executor, std::uint16_t port,
                                            bool reuse_port, bool listen) {
  const asio::ip::tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), port);
  asio::ip::tcp::acceptor acceptor(std::move(executor));
  std::error_code ec;
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec && reuse_port) acceptor.set_option(ReusePort(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec && listen) acceptor.listen(kListenBacklog, ec);
  if (ec) return fail(socket_error_text(ec));
  return acceptor;
}

}  // namespace

Result<WebListeners> bind_web_listeners(const std::vector<asio::any_io_executor>& loops,
                                        std::uint16_t port) {
  if (loops.empty()) throw std::invalid_argument("the web server needs at least one loop");
  // The port is first claimed by a plain socket, without SO_REUSEPORT: the acceptors below
  // would share the port with another process of the same user (another daemon) and silently
  // split its connections with it, where this bind fails on a port in use. The plain socket
  // never listens, so with address reuse on both sides it does not keep the acceptors out.
  auto claim = bind_socket(loops.front(), port, false, false);
  if (!claim) return std::unexpected(claim.error());
  WebListeners listeners;
  listeners.port = claim->local_endpoint().port();
  for (const auto& loop : loops) {
    auto acceptor = bind_socket(loop, listeners.port, true, true);
    if (!acceptor) return std::unexpected(acceptor.error());
    listeners.acceptors.push_back(std::move(*acceptor));
  }
  return listeners;
}

asio::awaitable<void> serve_web_listeners(WebListeners listeners, WebServerState state,
                                          ShutdownNotifier& notifier) {
  logging::get(logging::kWeb)->info("HTTP server listening on 127.0.0.1:{}", listeners.port);
  state.stopping = notifier.latch();
  ConnectionPermits permits(kMaxHttpConnections);
  std::vector<TaskHandle> accepting;
  bool first = true;
  for (auto& acceptor : listeners.acceptors) {
    const auto loop = acceptor.get_executor();
    auto listener = std::make_shared<Listener>(std::move(acceptor));
    asio::co_spawn(loop, close_on_stop(listener, notifier, std::exchange(first, false)),
                   [](std::exception_ptr failure) {
                     report_failure("Web server stop watcher failed", failure);
                   });
    accepting.push_back(
        spawn_task(loop, "HTTP acceptor", accept_connections(std::move(listener), state, permits)));
  }
  std::optional<std::string> failure;
  for (const auto& task : accepting) {
    auto ended = co_await task.join();
    if (ended && !failure) failure = std::move(ended);
  }
  if (failure) throw std::runtime_error(*failure);
}

asio::awaitable<Result<void>> run_web_server(std::vector<asio::any_io_executor> loops,
                                             std::uint16_t port, WebServerState state,
                                             ShutdownNotifier& notifier) {
  auto listeners = bind_web_listeners(loops, port);
  if (!listeners) co_return std::unexpected(listeners.error());
  co_await serve_web_listeners(std::move(*listeners), std::move(state), notifier);
  co_return Result<void>{};
}

}  // namespace mp

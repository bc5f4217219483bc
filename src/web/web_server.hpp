#pragma once

#include <cstdint>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include "runtime/shutdown_notifier.hpp"
#include "utils/error.hpp"
#include "web/web_server_state.hpp"

namespace mp {

// Binds 127.0.0.1:port (address reuse, backlog 128). Port 0 picks a free port, which the
// acceptor's local endpoint then tells. The error's message is the system's text.
Result<asio::ip::tcp::acceptor> bind_web_listener(asio::any_io_executor executor,
                                                  std::uint16_t port);

// Accepts connections until the notifier fires, one detached task per connection, at most
// kMaxHttpConnections of them served at once (the others get 503 at once).
asio::awaitable<void> serve_web_listener(asio::ip::tcp::acceptor acceptor, WebServerState state,
                                         ShutdownNotifier& notifier);

// The HTTP server task: bind, then serve until shutdown. Fails only when the bind fails.
asio::awaitable<Result<void>> run_web_server(std::uint16_t port, WebServerState state,
                                             ShutdownNotifier& notifier);

}  // namespace mp

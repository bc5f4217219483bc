#pragma once

#include <cstdint>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include "runtime/shutdown_notifier.hpp"
#include "utils/error.hpp"
#include "web/web_server_state.hpp"

namespace mp {

// The server's listening side: one acceptor per event loop, all on 127.0.0.1:port with
// SO_REUSEPORT, so the kernel spreads the connections over the loops and each connection is
// served on the loop that accepted it, without a hand-off between threads.
struct WebListeners {
  std::uint16_t port = 0;
  // acceptors[i] runs on the i-th loop given to bind_web_listeners.
  std::vector<asio::ip::tcp::acceptor> acceptors;
};

// Binds 127.0.0.1:port (address reuse, backlog 128) once per loop. Port 0 picks a free port,
// which `port` then tells. The error's message is the system's text.
//
// Every executor in `loops` must run its handlers one at a time (a loop run by one thread, or
// a strand): a loop's acceptor, its connections and their deadlines share it without locks.
Result<WebListeners> bind_web_listeners(const std::vector<asio::any_io_executor>& loops,
                                        std::uint16_t port);

// Accepts connections on every loop until the notifier fires, one detached task per
// connection on the loop that accepted it; at most kMaxHttpConnections of them, counted over
// all loops, are served at once (the others get 503 at once). Returns once every acceptor is
// closed; connections still in progress finish on their own.
asio::awaitable<void> serve_web_listeners(WebListeners listeners, WebServerState state,
                                          ShutdownNotifier& notifier);

// The HTTP server task: bind, then serve until shutdown. Fails only when the bind fails.
asio::awaitable<Result<void>> run_web_server(std::vector<asio::any_io_executor> loops,
                                             std::uint16_t port, WebServerState state,
                                             ShutdownNotifier& notifier);

}  // namespace mp

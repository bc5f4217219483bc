/*
 * Starts the web server on its own event loops when constructed. On destruction it notifies
 * shutdown, waits for serving to end, then stops the loops.
 */
#include "support/running_server.hpp"

#include <stdexcept>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include "web/web_server.hpp"

namespace mp::testing {

RunningServer::RunningServer(std::vector<ServedModule> modules, std::size_t loops) : loops_(loops) {
  WebServerState state{
      build_api_router(std::move(modules), std::chrono::steady_clock::now(), blocking_)};
  auto listeners = bind_web_listeners(loops_.executors(), 0);
  // Binding uses port 0, so the kernel picks a free port; a bind failure throws because a
  // constructor cannot return an error.
  if (!listeners) throw std::runtime_error(listeners.error().message());
  port_ = listeners->port;
  served_ = asio::co_spawn(loops_.executor(0),
                           serve_web_listeners(std::move(*listeners), state, notifier_),
                           asio::use_future);
}

RunningServer::~RunningServer() {
  notifier_.notify();
  // The serve coroutine runs on the loops, so the future must be awaited before the loops stop.
  served_.wait();
  loops_.stop();
}

}  // namespace mp::testing

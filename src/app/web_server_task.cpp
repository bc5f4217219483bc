/*
 * Spawns the HTTP server task on the first of the given loops. The task runs the server over all
 * the loops until the notifier fires, and it logs a failure to serve instead of returning one, so
 * the daemon runs on without the API.
 */
#include "app/web_server_task.hpp"

#include <stdexcept>

#include "utils/log.hpp"
#include "web/web_server.hpp"

namespace mp {
namespace {

asio::awaitable<void> web_server_task(std::vector<asio::any_io_executor> loops, std::uint16_t port,
                                      WebServerState state,
                                      std::shared_ptr<ShutdownNotifier> notifier) {
  // The server takes the notifier by reference, and the shared_ptr held in this coroutine's frame
  // keeps it alive while the server runs.
  auto served = co_await run_web_server(std::move(loops), port, std::move(state), *notifier);
  if (!served) {
    logging::get(logging::kCommand)->error("Web server error: {}", served.error().message());
  }
}

}  // namespace

TaskHandle spawn_web_server(std::vector<asio::any_io_executor> loops, std::uint16_t port,
                            std::shared_ptr<const Router> router,
                            std::shared_ptr<ShutdownNotifier> notifier, PendingReplies replies) {
  // Checked before spawning, because front() below needs a loop: an empty list throws to the
  // caller.
  if (loops.empty()) throw std::invalid_argument("the web server needs at least one loop");
  WebServerState state{.router = std::move(router), .stopping = Latch(), .replies = replies};
  // The task itself only binds and then waits for the acceptors' ends: the first loop holds it.
  const auto first = loops.front();
  return spawn_task(first, "HTTP server",
                    web_server_task(std::move(loops), port, std::move(state), notifier));
}

}  // namespace mp

#include "app/web_server_task.hpp"

#include "utils/log.hpp"
#include "web/web_server.hpp"

namespace mp {
namespace {

asio::awaitable<void> web_server_task(std::uint16_t port, WebServerState state,
                                      std::shared_ptr<ShutdownNotifier> notifier) {
  auto served = co_await run_web_server(port, std::move(state), *notifier);
  if (!served) {
    logging::get(logging::kCommand)->error("Web server error: {}", served.error().message());
  }
}

}  // namespace

TaskHandle spawn_web_server(asio::any_io_executor executor, std::uint16_t port,
                            std::shared_ptr<const Router> router,
                            std::shared_ptr<ShutdownNotifier> notifier) {
  WebServerState state{std::move(router)};
  return spawn_task_without_strand(executor, "HTTP server",
                                   web_server_task(port, std::move(state), std::move(notifier)));
}

}  // namespace mp

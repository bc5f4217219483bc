#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include <asio/any_io_executor.hpp>

#include "runtime/shutdown_notifier.hpp"
#include "runtime/task_handle.hpp"
#include "web/router.hpp"

namespace mp {

// Spawns the HTTP server as one of the daemon's tasks; it serves `router` with an acceptor on
// each of `loops` until the notifier fires. A server that cannot bind logs "Web server error: {}"
// and ends; the daemon runs on without the API.
TaskHandle spawn_web_server(std::vector<asio::any_io_executor> loops, std::uint16_t port,
                            std::shared_ptr<const Router> router,
                            std::shared_ptr<ShutdownNotifier> notifier);

}  // namespace mp

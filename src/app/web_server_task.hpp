#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include <asio/any_io_executor.hpp>

#include "runtime/shutdown_notifier.hpp"
#include "runtime/task_handle.hpp"
#include "web/pending_replies.hpp"
#include "web/router.hpp"

namespace mp {

// Spawns the HTTP server as one of the daemon's tasks; it serves `router` with an acceptor on
// each of `loops` until the notifier fires. A server that cannot bind logs "Web server error: {}"
// and ends; the daemon runs on without the API. `replies` counts the replies its connections
// still owe, which outlast the task.
TaskHandle spawn_web_server(std::vector<asio::any_io_executor> loops, std::uint16_t port,
                            std::shared_ptr<const Router> router,
                            std::shared_ptr<ShutdownNotifier> notifier, PendingReplies replies);

}  // namespace mp

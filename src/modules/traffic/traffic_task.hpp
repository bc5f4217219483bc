#pragma once

#include <asio/awaitable.hpp>

#include "modules/module_context.hpp"
#include "runtime/shutdown_notifier.hpp"

namespace mp {

// The traffic module's loop: one cycle per second (the first at once, missed ticks made up at
// once), raced against the stop; a cycle under way is finished first. At the stop the history
// is flushed (with storage on) and the quota state saved. The cycles, their disk work and the
// stop work run on a thread of the task's own and the exports on another, so the runtime
// workers never wait on a disk, a command or the network.
asio::awaitable<void> run_traffic_module(TrafficContext context, ShutdownNotifier& shutdown);

}  // namespace mp

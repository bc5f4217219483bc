#pragma once

#include <memory>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "config/config.hpp"
#include "engine_guard/lease.hpp"
#include "utils/error.hpp"

namespace mp {

class BlockingLanes;
class ShutdownNotifier;

// The daemon's inner run: builds the shared objects and the modules, spawns the long-lived
// tasks, waits for a stop request on `notifier` (signal or engine conflict), joins the tasks in
// order and releases the lease. Success after an orderly stop, also one requested while it
// starts (it then starts nothing more); the start-up error otherwise. Either way the tasks it
// started are stopped and joined, and what it took (the data plane, the lease) is given back.
// The tasks are spread over `loops` (the runtime's event loops) round-robin.
asio::awaitable<Result<void>> run_modules(Config options, InterfaceLease lease,
                                          std::shared_ptr<BlockingLanes> lanes,
                                          std::shared_ptr<ShutdownNotifier> notifier,
                                          std::vector<asio::any_io_executor> loops);

}  // namespace mp

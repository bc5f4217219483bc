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

// The daemon's inner run: builds the shared objects and the modules, spawns the long-lived
// tasks, waits for a stop request (signal or engine conflict), joins the tasks in order and
// releases the lease. Success after an orderly stop; the start-up error otherwise (the lease is
// released then too, and the tasks already spawned are left to end with the process).
// The tasks are spread over `loops` (the runtime's event loops) round-robin.
asio::awaitable<Result<void>> run_modules(Config options, InterfaceLease lease,
                                          std::shared_ptr<BlockingLanes> lanes,
                                          std::vector<asio::any_io_executor> loops);

}  // namespace mp

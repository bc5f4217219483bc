#pragma once

#include <memory>

#include <asio/awaitable.hpp>

#include "config/config.hpp"
#include "engine_guard/lease.hpp"
#include "runtime/blocking.hpp"
#include "utils/error.hpp"

namespace mp {

// The daemon's inner run: builds the shared objects, spawns the long-lived tasks, waits for a
// stop request (signal or engine conflict), joins the tasks in order and releases the lease.
// Success after an orderly stop; the start-up error otherwise (the lease is released then too).
asio::awaitable<Result<void>> run_modules(Config options, InterfaceLease lease,
                                          std::shared_ptr<BlockingPool> blocking);

}  // namespace mp

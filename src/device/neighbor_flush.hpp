#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "device/system_access.hpp"
#include "runtime/blocking.hpp"
#include "runtime/shutdown_notifier.hpp"
#include "runtime/task_handle.hpp"

namespace mp {

// Empties the interface's IPv4 and IPv6 neighbour tables (both always tried), logging a
// warning for each flush that fails.
void flush_neighbor_tables(const std::string& iface, const SystemAccess& system);

// Flushes every `period_seconds`, the first one full period after the start; ticks missed
// while a flush overran are skipped. Ends when notified.
asio::awaitable<void> run_neighbor_flush_task(std::string iface, std::uint32_t period_seconds,
                                              std::shared_ptr<ShutdownNotifier> notifier,
                                              std::shared_ptr<BlockingPool> pool,
                                              SystemAccess system);

// Starts the flush task on `executor` with the real commands and returns its join handle.
TaskHandle spawn_neighbor_flush_task(asio::any_io_executor executor, std::string iface,
                                     std::uint32_t period_seconds,
                                     std::shared_ptr<ShutdownNotifier> notifier,
                                     std::shared_ptr<BlockingPool> pool);

}  // namespace mp

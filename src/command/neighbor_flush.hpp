#pragma once

#include <cstdint>
#include <string>

#include <asio/awaitable.hpp>

#include "command/shutdown_notifier.hpp"
#include "device/system_access.hpp"
#include "utils/blocking.hpp"

namespace mp {

// Empties the interface's IPv4 and IPv6 neighbour tables (both always tried), logging a
// warning for each flush that fails.
void flush_neighbor_tables(const std::string& iface, const SystemAccess& system);

// Flushes every `period_seconds`, the first one full period after the start; ticks missed
// while a flush overran are skipped. Ends when notified.
asio::awaitable<void> run_neighbor_flush_task(std::string iface, std::uint32_t period_seconds,
                                              ShutdownNotifier& notifier, BlockingPool& pool,
                                              SystemAccess system);

}  // namespace mp

#pragma once

#include <atomic>
#include <memory>

#include <asio/awaitable.hpp>

#include "runtime/shutdown_notifier.hpp"

namespace mp {

// Turns the first SIGINT or SIGTERM into an orderly stop: logs it, sets `shutdown_requested`
// and notifies. SIGTERM is what service managers send; ending at once would lose what is saved
// at stop and, with netlink filters, leave the programs attached. Later signals are swallowed
// so that they cannot kill the stop half-way. Never joined.
asio::awaitable<void> wait_for_shutdown_signal(
    std::shared_ptr<std::atomic<bool>> shutdown_requested,
    std::shared_ptr<ShutdownNotifier> notifier);

}  // namespace mp

#pragma once

#include <memory>

#include <asio/awaitable.hpp>

#include "runtime/latch.hpp"
#include "runtime/shutdown_notifier.hpp"

namespace mp {

// Turns the first SIGINT, SIGTERM, SIGHUP or SIGQUIT into an orderly stop: logs it and
// notifies. Service managers and shells send the last three; ending at once would lose what is
// saved at stop and, with netlink filters, leave the programs attached. Once a stop is under
// way, whoever asked for it, the listener stays installed and swallows further signals, so that
// they cannot kill the stop half-way, until `released` is set; then the task ends. The main task
// sets `released` after every other task has been joined, and joins this one last.
asio::awaitable<void> wait_for_shutdown_signal(std::shared_ptr<ShutdownNotifier> notifier,
                                               Latch released);

}  // namespace mp

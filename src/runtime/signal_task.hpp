#pragma once

#include <memory>

#include <asio/awaitable.hpp>

#include "runtime/shutdown_notifier.hpp"

namespace mp {

// SIGINT, SIGTERM, SIGHUP and SIGQUIT stop the daemon in order. Service managers and shells send
// the last three; ending at once would lose what is saved at stop and, with netlink filters,
// leave the programs attached.
//
// They are blocked for the whole life of the process, and the signal task takes them from a
// signalfd instead of through a handler. A blocked signal is never delivered, so none of them
// can end the process at any step, from the first line of main to the exit, however many come.
// A handler would have to be removed again at some point, and the default action it leaves
// behind would kill a stop half-way through (Asio restores it when its last signal_set goes).
//
// Blocks the stop signals in the calling thread and, through it, in every thread started
// afterwards: main calls it first, before any thread exists.
void block_stop_signals();

// Turns the first stop signal into an orderly stop: logs it and notifies. Ends after that, when
// the stop was requested otherwise (a conflict found by the watcher), or at once, without a
// word, when no signalfd can be made. Later signals stay blocked and pending, without effect.
asio::awaitable<void> wait_for_shutdown_signal(std::shared_ptr<ShutdownNotifier> notifier);

}  // namespace mp

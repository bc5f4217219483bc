#pragma once

#include <signal.h>

#include <memory>

#include "support/daemon_process.hpp"

// Steps the end-to-end tests take with the real daemon, checked as they go.
namespace mp::test {

// The last line of every orderly stop.
inline constexpr const char* kStopped = "All modules stopped, program exiting";

// Starts the daemon; when it cannot be started the test fails and the result is null.
std::unique_ptr<DaemonProcess> start_daemon(DaemonLaunch launch);

// Stops the daemon with `signal` and expects the orderly stop: exit status 0, the signal
// noticed by the running daemon, then the last line. Returns how it ended.
DaemonExit stop_orderly(DaemonProcess& daemon, int signal = SIGINT);

}  // namespace mp::test

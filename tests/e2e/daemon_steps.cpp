/*
 * Starts and stops the real daemon so that a failure marks the test instead of aborting it.
 * start_daemon reports a launch error as a non-fatal failure and returns null. stop_orderly
 * signals, waits and checks the log order.
 */
#include "e2e/daemon_steps.hpp"

#include <gtest/gtest.h>

#include <string>

namespace mp::test {

std::unique_ptr<DaemonProcess> start_daemon(DaemonLaunch launch) {
  auto daemon = DaemonProcess::start(std::move(launch));
  if (!daemon) {
    ADD_FAILURE() << daemon.error().message();
    return nullptr;
  }
  return std::move(*daemon);
}

DaemonExit stop_orderly(DaemonProcess& daemon, int signal) {
  daemon.send_signal(signal);
  const auto exit = daemon.wait_exit();
  EXPECT_TRUE(exit.exited);
  EXPECT_EQ(exit.code, 0) << exit.stderr_text;
  // Only a running daemon's signal task says this.
  const auto received =
      exit.stderr_text.find("Received shutdown signal, gracefully shutting down...");
  const auto stopped = exit.stderr_text.find(kStopped);
  EXPECT_NE(received, std::string::npos) << exit.stderr_text;
  EXPECT_NE(stopped, std::string::npos) << exit.stderr_text;
  // find returns the first occurrence of each line, so the shutdown notice must come before the
  // first stop line.
  EXPECT_LT(received, stopped);
  return exit;
}

}  // namespace mp::test

#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "utils/error.hpp"

namespace mp::test {

// How the real daemon is started for a test.
struct DaemonLaunch {
  // Options after the daemon's path (--iface, modules, tc settings, ...). --data-dir and
  // --port are added unless `own_data_dir_and_port` is false.
  std::vector<std::string> arguments;
  bool own_data_dir_and_port = true;
  // Words put before the daemon's path, e.g. a wrapper that sets up a mount namespace; the
  // wrapper must exec the daemon so that signals reach it.
  std::vector<std::string> prefix;
};

// How the daemon ended.
struct DaemonExit {
  bool exited = false;  // false: ended by a signal (or never reaped)
  int code = -1;        // exit status when exited, else the signal number
  std::string stderr_text;

  // The last line of standard error, without its end: where a refused start says why.
  std::string last_stderr_line() const;
};

// The daemon binary (test::daemon_path()) running as a child with its own temporary data directory
// and a free loopback port. Standard error is collected as it arrives. The destructor kills
// what is still running (the whole process group) and removes the data directory, so a failed
// test leaves nothing behind.
class DaemonProcess {
 public:
  // With `close_stderr_after`, the test stops reading standard error and closes its end of the
  // pipe as soon as that text has arrived, as a reader such as `head -c` does; later writes of
  // the daemon then find no reader.
  static Result<std::unique_ptr<DaemonProcess>> start(DaemonLaunch launch,
                                                      std::string close_stderr_after = {});
  ~DaemonProcess();
  DaemonProcess(const DaemonProcess&) = delete;
  DaemonProcess& operator=(const DaemonProcess&) = delete;

  pid_t pid() const { return pid_; }
  const std::filesystem::path& data_dir() const { return data_dir_; }
  std::uint16_t port() const { return port_; }

  // Waits until a line of standard error contains `text`; false when the daemon ended first
  // or `limit` passed (a bound against hanging, not a speed check).
  bool wait_for_line(std::string_view text,
                     std::chrono::milliseconds limit = std::chrono::seconds(60));
  // The number of standard-error lines containing `text` so far.
  std::size_t count_lines(std::string_view text) const;
  std::string stderr_text() const;
  // Whether the test's end of the standard-error pipe is closed (the daemon and everything it
  // started have closed theirs, or `close_stderr_after` was seen).
  bool stderr_closed() const;
  // Stops reading standard error, as a reader stopped with SIGSTOP does: the daemon's writes
  // fill the pipe and then find it full. A read already waiting takes one more chunk first.
  void pause_stderr();
  // Reads standard error again; wait_exit() does this itself once the daemon has ended.
  void resume_stderr();

  void send_signal(int signal) const;
  // Waits for the end (SIGKILL after `limit`) and reports it with all of standard error.
  DaemonExit wait_exit(std::chrono::milliseconds limit = std::chrono::seconds(60));

 private:
  DaemonProcess() = default;
  void read_stderr(int fd, const std::string& close_after);

  pid_t pid_ = -1;
  bool reaped_ = false;
  DaemonExit exit_;
  std::filesystem::path data_dir_;
  std::uint16_t port_ = 0;
  std::thread reader_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::string stderr_;
  bool stderr_closed_ = false;
  bool stderr_paused_ = false;
};

// A port on 127.0.0.1 that nothing listens on at the moment of the call.
std::uint16_t free_loopback_port();

}  // namespace mp::test

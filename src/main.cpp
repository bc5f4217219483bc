#include <signal.h>

#include <cstdio>
#include <exception>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include "app/async_main.hpp"
#include "runtime/event_loops.hpp"
#include "runtime/signal_task.hpp"
#include "utils/cpu_count.hpp"
#include "utils/error.hpp"
#include "utils/log.hpp"

namespace {

// Distinct from 0, 1 and 2, which mean orderly stop, failure of run and bad command line.
constexpr int kRuntimeFailureStatus = 101;

// Signals that must not end the daemon. SIGPIPE: a reader of our log that goes away (the
// daemon's stderr piped into `head`) turns every later log write into a failed write instead
// of killing the process before its stop work, with its lease and filters left behind. The
// others are sent by tools and scripts for purposes of their own. Ignored, not handled, so
// that no blocking call returns early with EINTR; children get the defaults back at spawn.
void ignore_stray_signals() {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  for (const int signal : {SIGPIPE, SIGUSR1, SIGUSR2, SIGALRM}) {
    ::sigaction(signal, &ignore, nullptr);
  }
}

// A launcher may leave SIGCHLD ignored, and ignored is inherited across exec. The kernel then
// reaps every command itself: the wait for it fails and its exit status is lost, so a failed
// `conntrack` or neighbour flush would read as a success.
void default_child_signal() {
  struct sigaction by_default {};
  by_default.sa_handler = SIG_DFL;
  sigemptyset(&by_default.sa_mask);
  ::sigaction(SIGCHLD, &by_default, nullptr);
}

}  // namespace

int main(int argc, char** argv) {
  ignore_stray_signals();
  default_child_signal();
  // Before any thread starts, so that every thread inherits the mask.
  mp::block_stop_signals();
  std::vector<std::string> args(argv, argv + argc);
  std::optional<mp::EventLoops> runtime;
  try {
    runtime.emplace(mp::available_cpu_count());
  } catch (const std::system_error& error) {
    std::fprintf(stderr, "Failed building the Runtime: %s\n",
                 mp::os_error_text(error.code().value()).c_str());
    return kRuntimeFailureStatus;
  }
  auto done =
      asio::co_spawn(runtime->executor(0), mp::async_main(std::move(args), runtime->executors()),
                     asio::use_future);
  int status = 1;
  try {
    status = done.get();
  } catch (const std::exception& error) {
    mp::logging::write_last(mp::format_error_report(mp::Error(error.what())));
  }
  // Tasks nobody joined end with the runtime.
  runtime.reset();
  return status;
}

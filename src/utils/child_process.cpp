#include "utils/child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <utility>

#include "utils/error.hpp"
#include "utils/owned_fd.hpp"
#include "utils/running_commands.hpp"
#include "utils/spawned_child.hpp"
#include "utils/utf8.hpp"

namespace mp {
namespace {

// A command entered in `running` (when there is one) until leave(), which comes before its child
// is reaped on every way out: the stop never signals an id that may have been reused.
class RunningEntry {
 public:
  RunningEntry(RunningCommands* running, pid_t group) : running_(running), group_(group) {
    refused_ = running_ != nullptr && !running_->enter(group_);
  }
  RunningEntry(const RunningEntry&) = delete;
  RunningEntry& operator=(const RunningEntry&) = delete;
  ~RunningEntry() { leave(); }

  // The stop had come already: the caller ends the group itself.
  bool refused() const { return refused_; }
  // Whether the stop came while it was entered (its group was then killed) or before.
  bool leave() {
    if (running_ == nullptr) return false;
    return std::exchange(running_, nullptr)->leave(group_);
  }

 private:
  RunningCommands* running_;
  pid_t group_;
  bool refused_ = false;
};

CommandOutput run_child(const std::vector<std::string>& argv, std::chrono::milliseconds timeout,
                        RunningCommands* running) {
  CommandOutput result;
  if (argv.empty()) return result;

  int out_pipe[2];
  int err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return result;
  OwnedFd out_read(out_pipe[0]), out_write(out_pipe[1]);
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) return result;
  OwnedFd err_read(err_pipe[0]), err_write(err_pipe[1]);

  // Declared before the entry, so that the entry is left before the child is reaped.
  auto child = SpawnedChild::spawn(argv, out_write.get(), err_write.get());
  if (!child) {
    result.start_error = os_error_text(child.error());
    return result;
  }
  const pid_t pid = child->pid();
  result.started = true;
  out_write.reset();
  err_write.reset();
  RunningEntry entry(running, pid);
  // Spawned after the stop went by: ended at once, and the reads below see the end.
  if (entry.refused()) ::kill(-pid, SIGKILL);

  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string out_bytes, err_bytes;
  std::array<pollfd, 2> fds{{{out_read.get(), POLLIN, 0}, {err_read.get(), POLLIN, 0}}};
  std::array<char, 8192> buffer;
  int open_count = 2;
  while (open_count > 0 && !result.output_too_large) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      result.timed_out = true;
      break;
    }
    const int ready = ::poll(fds.data(), fds.size(), static_cast<int>(left.count()));
    if (ready < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (std::size_t i = 0; i < fds.size(); ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t n = ::read(fds[i].fd, buffer.data(), buffer.size());
      if (n > 0) {
        (i == 0 ? out_bytes : err_bytes).append(buffer.data(), static_cast<std::size_t>(n));
        if (out_bytes.size() + err_bytes.size() > kMaxCommandOutputBytes) {
          result.output_too_large = true;
          break;
        }
      } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
        fds[i].fd = -1;
        --open_count;
      }
    }
  }
  if (result.output_too_large) {
    out_bytes = {};
    err_bytes = {};
  }
  // Closed outputs do not mean the child has ended: wait for its exit within the same limit
  // (a pidfd turns readable when the child exits). Without pidfds the wait is unbounded.
  if (!result.timed_out && !result.output_too_large) {
    OwnedFd exit_fd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    while (exit_fd.get() >= 0) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        result.timed_out = true;
        break;
      }
      pollfd exited{exit_fd.get(), POLLIN, 0};
      const int ready = ::poll(&exited, 1, static_cast<int>(left.count()));
      if (ready > 0 || (ready < 0 && errno != EINTR)) break;
    }
  }
  // The group is killed before the child is reaped: until then its id cannot be reused, so the
  // signal cannot reach a stranger's group.
  if (result.timed_out || result.output_too_large) ::kill(-pid, SIGKILL);
  result.stopped = entry.leave();
  const std::optional<int> status = child->reap();
  // A command cut short has no exit status, even when it managed to exit before the kill; nor
  // has one whose status was lost.
  if (status && WIFEXITED(*status) && !result.output_too_large && !result.stopped) {
    result.exit_code = WEXITSTATUS(*status);
  }
  result.stdout_text = utf8_lossy(out_bytes);
  result.stderr_text = utf8_lossy(err_bytes);
  return result;
}

}  // namespace

CommandOutput run_command(const std::vector<std::string>& argv, std::chrono::milliseconds timeout) {
  return run_child(argv, timeout, nullptr);
}

CommandOutput run_command(RunningCommands& running, const std::vector<std::string>& argv,
                          std::chrono::milliseconds timeout) {
  return run_child(argv, timeout, &running);
}

}  // namespace mp

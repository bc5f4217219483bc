#include "utils/child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <utility>

#include "utils/error.hpp"
#include "utils/running_commands.hpp"
#include "utils/utf8.hpp"

extern char** environ;

namespace mp {
namespace {

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  ~Fd() { reset(); }
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

class SpawnActions {
 public:
  SpawnActions() { posix_spawn_file_actions_init(&actions_); }
  ~SpawnActions() { posix_spawn_file_actions_destroy(&actions_); }
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
};

class SpawnAttributes {
 public:
  SpawnAttributes() { posix_spawnattr_init(&attributes_); }
  ~SpawnAttributes() { posix_spawnattr_destroy(&attributes_); }
  posix_spawnattr_t* get() { return &attributes_; }

 private:
  posix_spawnattr_t attributes_;
};

CommandOutput run_child(const std::vector<std::string>& argv, std::chrono::milliseconds timeout,
                        RunningCommands* running) {
  CommandOutput result;
  if (argv.empty()) return result;

  int out_pipe[2];
  int err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return result;
  Fd out_read(out_pipe[0]), out_write(out_pipe[1]);
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) return result;
  Fd err_read(err_pipe[0]), err_write(err_pipe[1]);

  SpawnActions actions;
  posix_spawn_file_actions_addopen(actions.get(), 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(actions.get(), out_write.get(), 1);
  posix_spawn_file_actions_adddup2(actions.get(), err_write.get(), 2);
  posix_spawn_file_actions_addclosefrom_np(actions.get(), 3);

  // The child leads a process group of its own, so that a time limit ends whatever it started
  // too (a shell's pipeline or background job), not only the child itself.
  // The daemon ignores SIGPIPE and a few stray signals and blocks its stop signals, and both
  // an ignored and a blocked signal stay so across exec: the child gets the defaults back and
  // blocks nothing, so that a tool whose reader has gone, or that is told to stop, ends as it
  // would anywhere else.
  SpawnAttributes attributes;
  posix_spawnattr_setflags(attributes.get(),
                           POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  posix_spawnattr_setpgroup(attributes.get(), 0);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(attributes.get(), &none);
  sigset_t defaults;
  sigemptyset(&defaults);
  for (const int signal : {SIGPIPE, SIGUSR1, SIGUSR2, SIGALRM}) sigaddset(&defaults, signal);
  posix_spawnattr_setsigdefault(attributes.get(), &defaults);

  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  pid_t pid = -1;
  if (const int failed =
          ::posix_spawnp(&pid, args[0], actions.get(), attributes.get(), args.data(), environ);
      failed != 0) {
    result.start_error = os_error_text(failed);
    return result;
  }
  result.started = true;
  out_write.reset();
  err_write.reset();
  // Spawned after the stop went by: ended at once, and the reads below see the end.
  if (running && !running->enter(pid)) ::kill(-pid, SIGKILL);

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
  int status = 0;
  // Closed outputs do not mean the child has ended: wait for its exit within the same limit
  // (a pidfd turns readable when the child exits). Without pidfds the wait is unbounded.
  if (!result.timed_out && !result.output_too_large) {
    Fd exit_fd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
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
  // Left before it is reaped, so that the stop never signals an id that may be reused.
  if (running) result.stopped = running->leave(pid);
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A command cut short has no exit status, even when it managed to exit before the kill.
  if (WIFEXITED(status) && !result.output_too_large && !result.stopped) {
    result.exit_code = WEXITSTATUS(status);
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

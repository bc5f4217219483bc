#include "support/daemon_process.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "support/build_paths.hpp"
#include "support/eventually.hpp"

extern char** environ;

namespace mp::test {

namespace {

sockaddr_in loopback_address(std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  return address;
}

// The port the kernel gives a socket bound to port 0: free now, 0 when none is.
std::uint16_t kernel_chosen_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  auto address = loopback_address(0);
  socklen_t length = sizeof address;
  std::uint16_t port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    port = ntohs(address.sin_port);
  }
  ::close(fd);
  return port;
}

// Whether nothing holds the port on loopback now (a listener, a connection, a closed one
// still waiting out its time).
bool bindable(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const auto address = loopback_address(port);
  const bool free = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return free;
}

// The lowest port the kernel hands out to outgoing connections.
unsigned ephemeral_range_start() {
  std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
  unsigned low = 0;
  range >> low;
  return low;
}

}  // namespace

// The daemon binds the port a moment later, so a port from the kernel's ephemeral range could
// meanwhile become the local end of any test's outgoing connection, and the daemon would then
// run without its API. Ports below that range are never handed out that way; each process
// starts its search at its own place, so two test processes rarely try the same one.
std::uint16_t free_loopback_port() {
  constexpr unsigned kFirst = 10000;
  static std::atomic<unsigned> picked{0};
  const unsigned end = ephemeral_range_start();
  if (end <= kFirst + 1000 || end > 65536) return kernel_chosen_port();
  const unsigned span = end - kFirst;
  const unsigned start = static_cast<unsigned>(::getpid()) * 2654435761u;
  for (int attempt = 0; attempt < 256; ++attempt) {
    const unsigned offset = (start + picked.fetch_add(1) * 1021u) % span;
    const auto port = static_cast<std::uint16_t>(kFirst + offset);
    if (bindable(port)) return port;
  }
  return kernel_chosen_port();
}

Result<std::unique_ptr<DaemonProcess>> DaemonProcess::start(DaemonLaunch launch,
                                                            std::string close_stderr_after) {
  std::unique_ptr<DaemonProcess> daemon(new DaemonProcess());
  std::string pattern = (std::filesystem::temp_directory_path() / "mp-daemon-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) return fail("mkdtemp: " + os_error_text(errno));
  daemon->data_dir_ = pattern;
  daemon->port_ = free_loopback_port();

  std::vector<std::string> argv = launch.prefix;
  argv.push_back(daemon_path());
  argv.insert(argv.end(), launch.arguments.begin(), launch.arguments.end());
  if (launch.own_data_dir_and_port) {
    argv.push_back("--data-dir");
    argv.push_back(daemon->data_dir_.string());
    argv.push_back("--port");
    argv.push_back(std::to_string(daemon->port_));
  }

  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return fail("pipe: " + os_error_text(errno));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 2);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  // Its own process group, so cleanup can end the daemon with every command it started.
  posix_spawnattr_setflags(&attributes,
                           POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  posix_spawnattr_setpgroup(&attributes, 0);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attributes, &none);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGTERM);
  for (const int signal : {SIGPIPE, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM}) {
    sigaddset(&defaults, signal);
  }
  posix_spawnattr_setsigdefault(&attributes, &defaults);

  std::vector<char*> raw;
  for (auto& word : argv) raw.push_back(word.data());
  raw.push_back(nullptr);
  const int spawned =
      ::posix_spawnp(&daemon->pid_, raw[0], &actions, &attributes, raw.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  ::close(pipe_fds[1]);
  if (spawned != 0) {
    ::close(pipe_fds[0]);
    daemon->pid_ = -1;
    return fail("spawn " + argv.front() + ": " + os_error_text(spawned));
  }
  daemon->reader_ = std::thread(
      [d = daemon.get(), fd = pipe_fds[0], close_after = std::move(close_stderr_after)] {
        d->read_stderr(fd, close_after);
      });
  return daemon;
}

void DaemonProcess::read_stderr(int fd, const std::string& close_after) {
  char buffer[4096];
  for (;;) {
    {
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [&] { return !stderr_paused_; });
    }
    const auto n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::lock_guard lock(mutex_);
    stderr_.append(buffer, static_cast<std::size_t>(n));
    changed_.notify_all();
    if (!close_after.empty() && stderr_.find(close_after) != std::string::npos) break;
  }
  ::close(fd);
  std::lock_guard lock(mutex_);
  stderr_closed_ = true;
  changed_.notify_all();
}

DaemonProcess::~DaemonProcess() {
  if (pid_ > 0 && !reaped_) {
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  if (pid_ > 0) ::kill(-pid_, SIGKILL);  // commands the daemon left running
  resume_stderr();
  if (reader_.joinable()) reader_.join();
  std::error_code ignored;
  if (!data_dir_.empty()) std::filesystem::remove_all(data_dir_, ignored);
}

bool DaemonProcess::wait_for_line(std::string_view text, std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [&] {
    return stderr_.find(text) != std::string::npos || stderr_closed_;
  }) && stderr_.find(text) != std::string::npos;
}

std::size_t DaemonProcess::count_lines(std::string_view text) const {
  std::lock_guard lock(mutex_);
  std::istringstream lines(stderr_);
  std::size_t count = 0;
  for (std::string line; std::getline(lines, line);) {
    if (line.find(text) != std::string::npos) ++count;
  }
  return count;
}

std::string DaemonProcess::stderr_text() const {
  std::lock_guard lock(mutex_);
  return stderr_;
}

bool DaemonProcess::stderr_closed() const {
  std::lock_guard lock(mutex_);
  return stderr_closed_;
}

void DaemonProcess::pause_stderr() {
  std::lock_guard lock(mutex_);
  stderr_paused_ = true;
}

void DaemonProcess::resume_stderr() {
  std::lock_guard lock(mutex_);
  stderr_paused_ = false;
  changed_.notify_all();
}

void DaemonProcess::send_signal(int signal) const {
  if (pid_ > 0 && !reaped_) ::kill(pid_, signal);
}

std::string DaemonExit::last_stderr_line() const {
  std::string_view text = stderr_text;
  while (text.ends_with('\n')) text.remove_suffix(1);
  const auto end = text.rfind('\n');
  return std::string(end == std::string_view::npos ? text : text.substr(end + 1));
}

DaemonExit DaemonProcess::wait_exit(std::chrono::milliseconds limit) {
  if (!reaped_ && pid_ > 0) {
    int status = 0;
    const bool ended = eventually(
        [&] {
          const pid_t done = ::waitpid(pid_, &status, WNOHANG);
          return done == pid_ || (done < 0 && errno != EINTR);
        },
        limit);
    if (!ended) {
      ::kill(-pid_, SIGKILL);
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
    }
    reaped_ = true;
    exit_.exited = WIFEXITED(status);
    exit_.code = WIFEXITED(status) ? WEXITSTATUS(status) : WTERMSIG(status);
  }
  resume_stderr();
  // Standard error is complete once every holder of the pipe (the daemon and the commands it
  // started) has closed it; a leftover command is ended rather than waited for.
  {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, std::chrono::seconds(10), [&] { return stderr_closed_; })) {
      lock.unlock();
      ::kill(-pid_, SIGKILL);
      lock.lock();
      changed_.wait(lock, [&] { return stderr_closed_; });
    }
    exit_.stderr_text = stderr_;
  }
  return exit_;
}

}  // namespace mp::test

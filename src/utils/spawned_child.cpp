#include "utils/spawned_child.hpp"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string_view>
#include <utility>

#include "utils/owned_fd.hpp"

extern char** environ;

namespace mp {
namespace {

// What the child needs, all of it made by the parent before the start: between the start and
// its exec the child runs on the daemon's memory and may only make system calls.
struct ExecPlan {
  const char* const* names;  // the names to try, in order, null-terminated
  char* const* argv;
  char* const* envp;
  int stdout_fd;
  int stderr_fd;
  int report_fd;  // the write end of the pipe that carries an exec failure's errno
  pid_t parent;
};

// The names posix_spawnp tries for `file`, in its order: the file itself when it names a path,
// else the file in each directory of PATH (an empty entry is the working directory). Walked by
// the child with execve: execvp would hand a file without "#!" to a shell, which posix_spawnp
// refuses with ENOEXEC.
std::vector<std::string> exec_names(const std::string& file) {
  if (file.find('/') != std::string::npos) return {file};
  const char* path = std::getenv("PATH");
  const std::string_view dirs = path != nullptr ? path : "/bin:/usr/bin";
  std::vector<std::string> names;
  std::size_t start = 0;
  for (;;) {
    const auto end = std::min(dirs.find(':', start), dirs.size());
    const auto dir = dirs.substr(start, end - start);
    names.push_back(dir.empty() ? file : std::string(dir) + "/" + file);
    if (end == dirs.size()) break;
    start = end + 1;
  }
  return names;
}

// The child's code below is not instrumented by the address sanitizer: it runs on a stack of
// its own and never returns, so the marks the sanitizer keeps for its frames would outlive it.

__attribute__((no_sanitize_address)) [[noreturn]] void child_fails(int report_fd, int error) {
  while (::write(report_fd, &error, sizeof error) < 0 && errno == EINTR) {
  }
  ::_exit(127);
}

// `fd` itself when it is above the standard three, else a copy that is.
__attribute__((no_sanitize_address)) int above_standard(int fd) {
  return fd > STDERR_FILENO ? fd : ::fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
}

__attribute__((no_sanitize_address)) int child_main(void* arg) {
  const auto& plan = *static_cast<const ExecPlan*>(arg);
  int report = plan.report_fd;
  // Ended with the thread that started it, and so with the daemon however the daemon ends. A
  // parent that died before this call sends nothing: the child then has another parent already.
  constexpr unsigned long kDeathSignal = SIGKILL;
  if (::syscall(SYS_prctl, PR_SET_PDEATHSIG, kDeathSignal, 0UL, 0UL, 0UL) != 0) {
    child_fails(report, errno);
  }
  if (::getppid() != plan.parent) ::_exit(127);
  // A group of its own, so that a time limit or the daemon's stop ends whatever it starts too
  // (a shell's pipeline or background job), not only the child itself.
  if (::setpgid(0, 0) != 0) child_fails(report, errno);

  // The daemon ignores SIGPIPE and a few stray signals and blocks its stop signals, and both an
  // ignored and a blocked signal stay so across exec: the child gets every default back and
  // blocks nothing, so that a tool whose reader has gone, or that is told to stop, ends as it
  // would anywhere else. (The C library's own signals refuse the change; exec resets them.)
  struct sigaction defaults {};
  defaults.sa_handler = SIG_DFL;
  sigemptyset(&defaults.sa_mask);
  for (int signal = 1; signal < NSIG; ++signal) {
    if (signal != SIGKILL && signal != SIGSTOP) ::sigaction(signal, &defaults, nullptr);
  }
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);

  int input = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (input < 0) child_fails(report, errno);
  // Every descriptor kept goes above the standard three first, so that placing one at 0, 1 or 2
  // never overwrites another still to be placed (the daemon may run with one of them closed).
  if (const int lifted = above_standard(report); lifted >= 0) report = lifted;
  input = above_standard(input);
  const int output = above_standard(plan.stdout_fd);
  const int error = above_standard(plan.stderr_fd);
  if (input < 0 || output < 0 || error < 0) child_fails(report, errno);
  if (::dup2(input, STDIN_FILENO) < 0 || ::dup2(output, STDOUT_FILENO) < 0 ||
      ::dup2(error, STDERR_FILENO) < 0) {
    child_fails(report, errno);
  }
  // Beside the standard three only the report pipe stays, and the exec closes it.
  constexpr int kReport = STDERR_FILENO + 1;
  if (report != kReport && ::dup3(report, kReport, O_CLOEXEC) < 0) child_fails(report, errno);
  report = kReport;
  if (::syscall(SYS_close_range, static_cast<unsigned long>(kReport + 1), ~0UL, 0UL) != 0) {
    rlimit limit{};
    const rlim_t last = ::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY
                            ? limit.rlim_cur
                            : 65536;
    for (rlim_t fd = kReport + 1; fd < last; ++fd) ::close(static_cast<int>(fd));
  }

  // posix_spawnp's walk: a name that cannot be there is passed over, a denied one remembered,
  // any other failure ends the walk.
  bool denied = false;
  int failure = ENOENT;
  for (const char* const* name = plan.names; *name != nullptr; ++name) {
    ::execve(*name, plan.argv, plan.envp);
    failure = errno;
    switch (failure) {
      case EACCES:
        denied = true;
        break;
      case ENOENT:
      case ESTALE:
      case ENOTDIR:
      case ENODEV:
      case ETIMEDOUT:
        break;
      default:
        child_fails(report, failure);
    }
  }
  child_fails(report, denied ? EACCES : failure);
}

// The stack the child runs on until its exec, with a guard page below it. The child shares the
// daemon's memory meanwhile (the starting thread waits, as with vfork): no page of the daemon is
// copied or marked copy-on-write for a command, which a fork would do for every one of them.
class ChildStack {
 public:
  static constexpr std::size_t kBytes = 64 * 1024;

  ChildStack() : guard_(static_cast<std::size_t>(::sysconf(_SC_PAGESIZE))) {
    void* base = ::mmap(nullptr, guard_ + kBytes, PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (base == MAP_FAILED) return;
    base_ = static_cast<char*>(base);
    ::mprotect(base_, guard_, PROT_NONE);
  }
  ~ChildStack() {
    if (base_ != nullptr) ::munmap(base_, guard_ + kBytes);
  }
  ChildStack(const ChildStack&) = delete;
  ChildStack& operator=(const ChildStack&) = delete;

  bool valid() const { return base_ != nullptr; }
  // Stacks grow down on every architecture the daemon is built for.
  void* top() const { return base_ + guard_ + kBytes; }

 private:
  std::size_t guard_;
  char* base_ = nullptr;
};

}  // namespace

std::expected<SpawnedChild, int> SpawnedChild::spawn(const std::vector<std::string>& argv,
                                                     int stdout_fd, int stderr_fd) {
  if (argv.empty() || argv.front().empty()) return std::unexpected(ENOENT);
  const auto names = exec_names(argv.front());
  std::vector<const char*> name_list;
  name_list.reserve(names.size() + 1);
  for (const auto& name : names) name_list.push_back(name.c_str());
  name_list.push_back(nullptr);
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return std::unexpected(errno);
  OwnedFd report_read(report[0]);
  OwnedFd report_write(report[1]);
  const ChildStack stack;
  if (!stack.valid()) return std::unexpected(errno);
  const ExecPlan plan{name_list.data(), args.data(), environ,   stdout_fd,
                      stderr_fd,        report[1],   ::getpid()};

  // No handler of the daemon may run in the child, on the daemon's memory: every signal stays
  // blocked across the start, and the child puts the defaults back before it unblocks them.
  sigset_t all;
  sigset_t saved;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &saved);
  const pid_t pid = ::clone(child_main, stack.top(), CLONE_VM | CLONE_VFORK | SIGCHLD,
                            const_cast<ExecPlan*>(&plan));
  const int start_error = errno;
  ::pthread_sigmask(SIG_SETMASK, &saved, nullptr);
  if (pid < 0) return std::unexpected(start_error);

  // The child has exec'd or ended by now; its end of the report pipe closes with the exec.
  SpawnedChild child(pid);
  report_write.reset();
  int exec_error = 0;
  ssize_t n = 0;
  while ((n = ::read(report_read.get(), &exec_error, sizeof exec_error)) < 0 && errno == EINTR) {
  }
  if (n == static_cast<ssize_t>(sizeof exec_error)) {
    child.reap();
    return std::unexpected(exec_error);
  }
  return child;
}

SpawnedChild::SpawnedChild(SpawnedChild&& other) noexcept : pid_(std::exchange(other.pid_, -1)) {}

SpawnedChild::~SpawnedChild() {
  if (pid_ <= 0) return;
  // Still unreaped, so its group's id cannot have been reused.
  ::kill(-pid_, SIGKILL);
  reap();
}

std::optional<int> SpawnedChild::reap() {
  if (pid_ <= 0) return std::nullopt;
  int status = 0;
  pid_t waited = 0;
  while ((waited = ::waitpid(pid_, &status, 0)) < 0 && errno == EINTR) {
  }
  pid_ = -1;
  if (waited < 0) return std::nullopt;
  return status;
}

}  // namespace mp

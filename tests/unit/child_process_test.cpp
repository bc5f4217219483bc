#include "utils/child_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "support/eventually.hpp"
#include "support/fake_tools.hpp"
#include "support/temp_dir.hpp"
#include "utils/error.hpp"
#include "utils/files.hpp"
#include "utils/owned_fd.hpp"
#include "utils/text.hpp"

namespace mp {
namespace {

// The runner itself: a missing tool reports the system's reason, and a child that closed its
// outputs but never ends is still killed at the limit instead of holding the caller forever.
TEST(ChildProcessLimits, MissingToolAndSilentHangingChild) {
  const auto missing = run_command({"mp-no-such-tool-for-this-test"});
  EXPECT_FALSE(missing.started);
  EXPECT_NE(missing.start_error.find("No such file or directory"), std::string::npos)
      << missing.start_error;

  const auto silent =
      run_command({"sh", "-c", "exec >&- 2>&-; exec sleep 600"}, std::chrono::milliseconds(200));
  EXPECT_TRUE(silent.started);
  EXPECT_TRUE(silent.timed_out);
  EXPECT_EQ(silent.exit_code, -1);

  const auto quick = run_command({"sh", "-c", "exec >&-; exit 3"});
  EXPECT_FALSE(quick.timed_out);
  EXPECT_EQ(quick.exit_code, 3);
}

// A program is looked up on PATH as posix_spawnp does, and what keeps it from starting is the
// system's reason: a directory where it cannot be run is passed over for the next one, and a
// file without "#!" is refused, never handed to a shell.
TEST(ChildProcessStart, EachKindOfProgramStartsOrIsRefusedWithTheSystemsReason) {
  test::TempDir first;
  test::TempDir second;
  const auto place = [](const test::TempDir& dir, const char* name, const char* text, int mode) {
    test::write_file(dir.path() / name, text);
    std::filesystem::permissions(dir.path() / name, static_cast<std::filesystem::perms>(mode));
  };
  place(first, "mp-denied-here", "#!/bin/sh\necho first\n", 0644);
  place(second, "mp-denied-here", "#!/bin/sh\necho second\n", 0755);
  place(first, "mp-denied", "#!/bin/sh\necho never\n", 0644);
  place(first, "mp-no-interpreter-line", "echo never\n", 0755);
  const test::PathPrefix later(second.path());
  const test::PathPrefix earlier(first.path());

  struct Row {
    const char* name;
    std::string program;
    std::string start_error;  // empty: starts and prints `printed`
    std::string printed;
  };
  const Row rows[] = {
      {"on no directory of PATH", "mp-no-such-tool-for-this-test", os_error_text(ENOENT), ""},
      {"denied in one directory, runnable in a later one", "mp-denied-here", "", "second\n"},
      {"denied everywhere", "mp-denied", os_error_text(EACCES), ""},
      {"no interpreter line", "mp-no-interpreter-line", os_error_text(ENOEXEC), ""},
      {"a path, not looked up", (second.path() / "mp-denied-here").string(), "", "second\n"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto out = run_command({row.program});
    EXPECT_EQ(out.started, row.start_error.empty());
    EXPECT_EQ(out.start_error, row.start_error);
    EXPECT_EQ(out.stdout_text, row.printed);
  }
}

// A command reads nothing (standard input is /dev/null) and holds no descriptor of the daemon's
// but its own three, even one the daemon opened without close-on-exec.
TEST(ChildProcessStart, ACommandHasOnlyItsThreeStandardDescriptors) {
  const OwnedFd inheritable(::open("/dev/null", O_RDONLY));
  ASSERT_TRUE(inheritable.valid());
  const auto out = run_command({"sh", "-c", "ls /proc/$$/fd; readlink /proc/$$/fd/0"});
  EXPECT_EQ(out.exit_code, 0) << out.stderr_text;
  EXPECT_EQ(out.stdout_text, "0\n1\n2\n/dev/null\n");
}

// The sleepers below (commands and what commands start) sleep this long: the figure marks them
// in /proc, so that a reused process id is never taken for one of them.
constexpr const char* kSleeperSeconds = "7261";

// True while `pid` is one of this test's sleepers and has not ended: gone, a zombie waiting for
// its new parent, or a stranger under a reused id all count as ended.
bool sleeper_alive(pid_t pid) {
  const auto proc = std::filesystem::path("/proc") / std::to_string(pid);
  auto cmdline = read_file_bytes(proc / "cmdline");
  auto stat = read_file_bytes(proc / "stat");
  if (!cmdline || !stat) return false;
  if (*cmdline != std::string("sleep\0", 6) + kSleeperSeconds + std::string(1, '\0')) return false;
  const auto state_at = stat->rfind(") ");
  return state_at != std::string::npos && state_at + 2 < stat->size() &&
         (*stat)[state_at + 2] != 'Z' && (*stat)[state_at + 2] != 'X';
}

// Kills a sleeper the runner left behind, so that a failing run leaves nothing sleeping.
struct SleeperReaper {
  pid_t pid = 0;
  ~SleeperReaper() {
    if (pid > 0 && sleeper_alive(pid)) ::kill(pid, SIGKILL);
  }
};

// A command that started something of its own and is then out of time: what it started goes
// with it, whether the child still waits for it or has already exited and left it holding the
// outputs open. The shell prints the grandchild's id first.
TEST(ChildProcessLimits, TimeLimitEndsWhatTheChildStarted) {
  struct Case {
    std::string name;
    std::string script;
  };
  const std::string sleeper = std::string("sleep ") + kSleeperSeconds;
  const std::vector<Case> cases = {
      {"the child waits for its background job", sleeper + " & echo $!; wait"},
      {"the child has exited, the job holds its outputs", sleeper + " & echo $!; exit 0"},
      {"a pipeline whose first command has a job of its own",
       "sh -c '" + sleeper + " & echo $!; wait' | cat"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto out = run_command({"sh", "-c", c.script}, std::chrono::milliseconds(300));
    EXPECT_TRUE(out.timed_out);
    const auto printed = trim(out.stdout_text);
    SleeperReaper reaper{std::atoi(std::string(printed).c_str())};
    ASSERT_GT(reaper.pid, 0) << out.stdout_text;
    EXPECT_TRUE(test::eventually([&] { return !sleeper_alive(reaper.pid); }));
  }
}

// A command ends with the process that runs it, however that process ends: one killed with
// SIGKILL can stop nothing itself, and a command left running would go on with parent 1 for as
// long as it hangs. The runner here is a forked copy of the test that starts a hanging command
// from its first thread or from a thread of its own (as the daemon's lanes do); the command
// writes its id and then is the sleeper itself.
TEST(ChildProcessLifetime, ACommandEndsWithTheProcessThatRunsIt) {
  struct Row {
    const char* name;
    bool own_thread;
  };
  const Row rows[] = {
      {"started by the runner's first thread", false},
      {"started by another thread of the runner", true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    test::TempDir dir;
    const auto id_file = dir.path() / "command";
    const std::vector<std::string> argv{
        "sh", "-c",
        "echo $$ > '" + id_file.string() + "'; exec sleep " + std::string(kSleeperSeconds)};
    const pid_t runner = ::fork();
    ASSERT_GE(runner, 0);
    if (runner == 0) {
      const auto run = [&argv] { run_command(argv, std::chrono::seconds(600)); };
      if (row.own_thread) {
        std::thread(run).join();
      } else {
        run();
      }
      ::_exit(0);
    }
    pid_t command = 0;
    const bool sleeping = test::eventually([&] {
      if (std::filesystem::exists(id_file)) {
        command = std::atoi(std::string(trim(test::read_file(id_file))).c_str());
      }
      return command > 0 && sleeper_alive(command);
    });
    const SleeperReaper reaper{command};
    ::kill(runner, SIGKILL);
    int status = 0;
    ::waitpid(runner, &status, 0);
    ASSERT_TRUE(sleeping);
    // Bounds a broken run only: the kernel ends the command as its runner goes.
    EXPECT_TRUE(
        test::eventually([&] { return !sleeper_alive(command); }, std::chrono::seconds(10)));
  }
}

// Output is captured up to a bound: past it the command is ended and reported, its output
// dropped, whichever stream carries it and whether or not the command would stop by itself.
TEST(ChildProcessLimits, OutputPastTheBoundEndsTheCommand) {
  struct Case {
    const char* name;
    std::string script;
    bool too_large;
  };
  const auto bytes = [](std::size_t n) { return std::to_string(n); };
  const Case cases[] = {
      {"exactly the bound is kept", "head -c " + bytes(kMaxCommandOutputBytes) + " /dev/zero",
       false},
      {"one byte more on stdout", "head -c " + bytes(kMaxCommandOutputBytes + 1) + " /dev/zero",
       true},
      {"both streams together",
       "head -c " + bytes(kMaxCommandOutputBytes / 2 + 1) + " /dev/zero; head -c " +
           bytes(kMaxCommandOutputBytes / 2) + " /dev/zero >&2",
       true},
      {"a command that never stops printing", "exec yes", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The time limit only keeps a broken bound from hanging the test.
    const auto out = run_command({"sh", "-c", c.script}, std::chrono::seconds(60));
    EXPECT_TRUE(out.started);
    EXPECT_FALSE(out.timed_out);
    EXPECT_EQ(out.output_too_large, c.too_large);
    if (c.too_large) {
      EXPECT_EQ(out.exit_code, -1);
      EXPECT_TRUE(out.stdout_text.empty());
      EXPECT_TRUE(out.stderr_text.empty());
    } else {
      EXPECT_EQ(out.exit_code, 0);
      EXPECT_EQ(out.stdout_text.size() + out.stderr_text.size(), kMaxCommandOutputBytes);
    }
  }
}

// Ignores the daemon's stray signals in this test process while it lives, as main does.
struct StraySignalsIgnored {
  static constexpr std::array<int, 4> kSignals{SIGPIPE, SIGUSR1, SIGUSR2, SIGALRM};
  std::array<struct sigaction, kSignals.size()> saved{};
  StraySignalsIgnored() {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    for (std::size_t i = 0; i < kSignals.size(); ++i) ::sigaction(kSignals[i], &ignore, &saved[i]);
  }
  ~StraySignalsIgnored() {
    for (std::size_t i = 0; i < kSignals.size(); ++i) ::sigaction(kSignals[i], &saved[i], nullptr);
  }
};

// An ignored signal stays ignored across exec: a command started by the daemon must get the
// defaults back, or a tool whose reader has gone would write on instead of ending.
TEST(ChildProcessSignals, CommandsStartWithTheDefaultsOfWhatTheDaemonIgnores) {
  const StraySignalsIgnored ignored;
  const auto out = run_command({"grep", "^SigIgn:", "/proc/self/status"});
  ASSERT_EQ(out.exit_code, 0) << out.stderr_text;
  const auto mask = std::stoull(
      std::string(trim(out.stdout_text.substr(out.stdout_text.find(':') + 1))), nullptr, 16);
  for (const int signal : StraySignalsIgnored::kSignals) {
    SCOPED_TRACE(signal);
    EXPECT_EQ(mask & (1ull << (signal - 1)), 0u) << out.stdout_text;
  }
}

// The daemon blocks its stop signals in every thread, and a blocked signal stays blocked across
// exec: a command it starts must block none, or a tool told to stop would run on.
TEST(ChildProcessSignals, CommandsStartWithNoSignalBlocked) {
  sigset_t stop, saved;
  sigemptyset(&stop);
  for (const int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaddset(&stop, signal);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &stop, &saved), 0);
  const auto out = run_command({"grep", "^SigBlk:", "/proc/self/status"});
  ::pthread_sigmask(SIG_SETMASK, &saved, nullptr);
  ASSERT_EQ(out.exit_code, 0) << out.stderr_text;
  const auto mask = std::stoull(
      std::string(trim(out.stdout_text.substr(out.stdout_text.find(':') + 1))), nullptr, 16);
  EXPECT_EQ(mask, 0u) << out.stdout_text;
}

// With SIGCHLD ignored the kernel reaps a command itself and its exit status is gone: a command
// whose status was lost must not read as one that exited 0.
TEST(ChildProcessSignals, ACommandWhoseStatusIsLostIsNotReadAsASuccess) {
  struct sigaction ignore {};
  struct sigaction saved {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGCHLD, &ignore, &saved), 0);
  const auto failed = run_command({"sh", "-c", "exit 3"});
  const auto succeeded = run_command({"true"});
  ::sigaction(SIGCHLD, &saved, nullptr);
  EXPECT_TRUE(failed.started);
  EXPECT_NE(failed.exit_code, 0);
  EXPECT_NE(succeeded.exit_code, 0) << "no status to read, so no success either";
}

}  // namespace
}  // namespace mp

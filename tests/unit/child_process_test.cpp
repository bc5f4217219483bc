#include "utils/child_process.hpp"

#include <signal.h>
#include <sys/types.h>

#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "support/eventually.hpp"
#include "utils/files.hpp"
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

// The grandchildren below sleep this long: the figure marks them in /proc, so that a reused
// process id is never taken for one of them.
constexpr const char* kGrandchildSleep = "7261";

// True while `pid` is one of this test's sleeping grandchildren and has not ended: gone, a
// zombie waiting for its new parent, or a stranger under a reused id all count as ended.
bool grandchild_alive(pid_t pid) {
  const auto proc = std::filesystem::path("/proc") / std::to_string(pid);
  auto cmdline = read_file_bytes(proc / "cmdline");
  auto stat = read_file_bytes(proc / "stat");
  if (!cmdline || !stat) return false;
  if (*cmdline != std::string("sleep\0", 6) + kGrandchildSleep + std::string(1, '\0')) return false;
  const auto state_at = stat->rfind(") ");
  return state_at != std::string::npos && state_at + 2 < stat->size() &&
         (*stat)[state_at + 2] != 'Z' && (*stat)[state_at + 2] != 'X';
}

// Kills a grandchild the runner left behind, so that a failing run leaves nothing sleeping.
struct GrandchildReaper {
  pid_t pid = 0;
  ~GrandchildReaper() {
    if (pid > 0 && grandchild_alive(pid)) ::kill(pid, SIGKILL);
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
  const std::string sleeper = std::string("sleep ") + kGrandchildSleep;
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
    GrandchildReaper reaper{std::atoi(std::string(printed).c_str())};
    ASSERT_GT(reaper.pid, 0) << out.stdout_text;
    EXPECT_TRUE(test::eventually([&] { return !grandchild_alive(reaper.pid); }));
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

}  // namespace
}  // namespace mp

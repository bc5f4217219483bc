#include "utils/running_commands.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <string>

#include "support/eventually.hpp"
#include "support/process_groups.hpp"
#include "support/temp_dir.hpp"
#include "utils/child_process.hpp"
#include "utils/text.hpp"

namespace mp {
namespace {

using namespace std::chrono_literals;

// The time limit only keeps a broken stop from hanging the test: a command the stop ended
// reports no time-out.
constexpr auto kStopRowLimit = 30s;

// A command that starts a job of its own and waits for it; the job holds the outputs too. The
// shell writes its id (its group's) once the job runs.
std::vector<std::string> command_with_a_job(const std::filesystem::path& group_file) {
  return {"sh", "-c", "sleep 7261 & echo $$ > '" + group_file.string() + "'; wait"};
}

pid_t recorded_group(const std::filesystem::path& file) {
  if (!std::filesystem::exists(file)) return 0;
  return std::atoi(std::string(trim(test::read_file(file))).c_str());
}

// The stop kills the whole group of a command that is running, and of one started after it,
// at once; a command that ended before it is never signalled and keeps its exit status.
TEST(RunningCommands, TheStopEndsEveryCommandWithWhatItStarted) {
  test::TempDir dir;
  test::GroupReaper reaper;

  {
    SCOPED_TRACE("running when the stop comes");
    RunningCommands running;
    const auto group_file = dir.path() / "running";
    auto result = std::async(std::launch::async, [&] {
      return run_command(running, command_with_a_job(group_file), kStopRowLimit);
    });
    ASSERT_TRUE(test::eventually([&] { return recorded_group(group_file) > 0; }));
    const pid_t group = recorded_group(group_file);
    reaper.watch(group);
    // The runner enters its child after the spawn: the shell may have written its id before.
    ASSERT_TRUE(test::eventually([&] { return running.running() == 1u; }));
    EXPECT_EQ(running.stop_all(), 1u);
    const auto out = result.get();
    EXPECT_TRUE(out.started);
    EXPECT_TRUE(out.stopped);
    EXPECT_FALSE(out.timed_out);
    EXPECT_EQ(out.exit_code, -1);
    EXPECT_EQ(running.running(), 0u);
    EXPECT_TRUE(test::eventually([&] { return test::live_group_members(group).empty(); }));
  }
  {
    // Spawned after the stop went by: the runner ends it itself. Its job would hold the
    // outputs open until the time limit if it survived.
    SCOPED_TRACE("started after the stop");
    RunningCommands running;
    EXPECT_EQ(running.stop_all(), 0u);
    const auto out = run_command(running, command_with_a_job(dir.path() / "late"), kStopRowLimit);
    if (const pid_t group = recorded_group(dir.path() / "late"); group > 0) reaper.watch(group);
    EXPECT_TRUE(out.started);
    EXPECT_TRUE(out.stopped);
    EXPECT_FALSE(out.timed_out);
    EXPECT_EQ(out.exit_code, -1);
    EXPECT_EQ(running.running(), 0u);
  }
  {
    SCOPED_TRACE("ended before the stop");
    RunningCommands running;
    const auto out = run_command(running, {"sh", "-c", "echo done; exit 3"});
    EXPECT_FALSE(out.stopped);
    EXPECT_EQ(out.exit_code, 3);
    EXPECT_EQ(out.stdout_text, "done\n");
    EXPECT_EQ(running.running(), 0u);
    EXPECT_EQ(running.stop_all(), 0u);
  }
}

}  // namespace
}  // namespace mp

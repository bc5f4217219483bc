#include "runtime/blocking_lanes.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_future.hpp>

#include "runtime/blocking_or_stop.hpp"
#include "runtime/latch.hpp"
#include "runtime/wait_ends.hpp"
#include "support/eventually.hpp"
#include "support/process_groups.hpp"
#include "support/temp_dir.hpp"
#include "utils/child_process.hpp"
#include "utils/error.hpp"
#include "utils/text.hpp"

namespace mp {
namespace {

using namespace std::chrono_literals;

// Where a lane runs its work.
std::thread::id thread_of(BlockingPool& lane) {
  std::promise<std::thread::id> id;
  asio::post(lane.executor(), [&] { id.set_value(std::this_thread::get_id()); });
  return id.get_future().get();
}

TEST(BlockingLanes, ASerialLaneKeepsItsNameItsOrderAndAThreadOfItsOwn) {
  BlockingLanes lanes(2);
  BlockingPool& cycle = lanes.serial("cycle");
  EXPECT_EQ(&lanes.serial("cycle"), &cycle);
  EXPECT_NE(&lanes.serial("export"), &cycle);
  EXPECT_NE(&lanes.general(), &cycle);

  std::vector<int> order;
  std::promise<void> last;
  const auto thread = thread_of(cycle);
  std::atomic<bool> one_thread{true};
  for (int i = 0; i < 200; ++i) {
    asio::post(cycle.executor(), [&, i] {
      if (std::this_thread::get_id() != thread) one_thread = false;
      order.push_back(i);
      if (i == 199) last.set_value();
    });
  }
  last.get_future().get();
  EXPECT_TRUE(one_thread);
  ASSERT_EQ(order.size(), 200u);
  for (int i = 0; i < 200; ++i) EXPECT_EQ(order[i], i);
  lanes.drain();
}

TEST(BlockingLanes, WorkOnOneLaneNeverQueuesBehindAnother) {
  BlockingLanes lanes(1);
  std::promise<void> release;
  auto released = release.get_future().share();
  // The general lane's only thread and the export lane are both held up...
  asio::post(lanes.general().executor(), [released] { released.wait(); });
  asio::post(lanes.serial("export").executor(), [released] { released.wait(); });
  // ...and the cycle lane still runs.
  std::promise<void> ran;
  asio::post(lanes.serial("cycle").executor(), [&] { ran.set_value(); });
  EXPECT_EQ(ran.get_future().wait_for(30s), std::future_status::ready);
  release.set_value();
  lanes.drain();
}

// A result without a default value (a lease, a loaded object) comes back as it is.
TEST(RunBlocking, ResultsWithoutADefaultPass) {
  struct Lease {
    explicit Lease(std::string n) : name(std::move(n)) {}
    std::string name;
  };
  asio::thread_pool runtime(1);
  BlockingPool lane(1);
  auto leased = asio::co_spawn(
      runtime,
      [&]() -> asio::awaitable<std::string> {
        const Result<Lease> lease =
            co_await run_blocking(lane, [] { return Result<Lease>(Lease("br-lan")); });
        co_return lease->name;
      },
      asio::use_future);
  EXPECT_EQ(leased.get(), "br-lan");
  runtime.join();
}

TEST(RunBlockingOrStop, TheResultWhenTheWorkEndsFirst) {
  asio::thread_pool runtime(1);
  BlockingPool lane(1);
  ShutdownNotifier stop(runtime.get_executor());
  auto done = asio::co_spawn(
      runtime,
      [&]() -> asio::awaitable<std::optional<int>> {
        auto work = [] { return 42; };
        co_return co_await run_blocking_or_stop(lane, stop, std::move(work));
      },
      asio::use_future);
  EXPECT_EQ(done.get(), 42);

  auto failed = asio::co_spawn(
      runtime,
      [&]() -> asio::awaitable<std::optional<int>> {
        auto work = []() -> int { throw std::runtime_error("ip failed"); };
        co_return co_await run_blocking_or_stop(lane, stop, std::move(work));
      },
      asio::use_future);
  EXPECT_THROW(failed.get(), std::runtime_error);
  runtime.join();
}

// The stop ends the wait while the work is still blocked; the work then finishes on its lane
// and what it returned is dropped.
TEST(RunBlockingOrStop, TheStopAbandonsTheWaitNotTheWork) {
  asio::thread_pool runtime(1);
  BlockingPool lane(1);
  ShutdownNotifier stop(runtime.get_executor());
  std::promise<void> release;
  auto released = release.get_future().share();
  auto started = std::make_shared<std::promise<void>>();
  auto running = started->get_future();
  auto finished = std::make_shared<std::atomic<bool>>(false);
  auto waited = asio::co_spawn(
      runtime,
      [&]() -> asio::awaitable<std::optional<int>> {
        auto work = [released, started, finished] {
          started->set_value();
          released.wait();
          finished->store(true);
          return 7;
        };
        co_return co_await run_blocking_or_stop(lane, stop, std::move(work));
      },
      asio::use_future);
  // Work still queued when the lane drains is dropped: stop only once it runs.
  ASSERT_EQ(running.wait_for(30s), std::future_status::ready);
  stop.notify();
  ASSERT_EQ(waited.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(waited.get(), std::nullopt);
  EXPECT_FALSE(finished->load());

  release.set_value();
  lane.drain();
  EXPECT_TRUE(finished->load());
  runtime.join();
}

// An end that comes while the work still waits in its lane's queue keeps it from ever running,
// even when the waiter's loop is busy and cannot withdraw the work before the lane reaches it:
// the lane looks at the ends when it takes the work up.
TEST(RunBlockingUnless, WorkTheLaneReachesAfterAnEndNeverRuns) {
  struct Row {
    const char* name;
    bool any_time;
  };
  const Row rows[] = {{"an end before the start", false}, {"an end at any time", true}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    asio::thread_pool loop(1);
    BlockingPool lane(1);
    // Work ahead on the lane, so that the waiter's work stays queued.
    std::promise<void> ahead_started;
    std::promise<void> release_ahead;
    asio::post(lane.executor(), [&, released = release_ahead.get_future().share()] {
      ahead_started.set_value();
      released.wait();
    });
    ahead_started.get_future().wait();

    Latch end;
    WaitEnds ends{.any_time = {}, .before_start = {}};
    (row.any_time ? ends.any_time : ends.before_start).push_back(end);
    auto ran = std::make_shared<std::atomic<bool>>(false);
    auto work = [ran] {
      ran->store(true);
      return 1;
    };
    auto waited =
        asio::co_spawn(loop, run_blocking_unless(lane, ends, std::move(work)), asio::use_future);
    // The waiter has queued its work and sleeps; then its loop is kept busy.
    std::promise<void> loop_held;
    std::promise<void> release_loop;
    asio::post(loop, [&, released = release_loop.get_future().share()] {
      loop_held.set_value();
      released.wait();
    });
    loop_held.get_future().wait();

    end.set();
    release_ahead.set_value();
    // The lane has taken up the waiter's work, to run it or to pass it over.
    std::promise<void> passed;
    asio::post(lane.executor(), [&passed] { passed.set_value(); });
    passed.get_future().wait();
    EXPECT_FALSE(ran->load()) << "the work began after the end";

    release_loop.set_value();
    ASSERT_EQ(waited.wait_for(30s), std::future_status::ready) << "the waiter was never answered";
    EXPECT_EQ(waited.get(), std::nullopt);
    lane.drain();
    loop.join();
  }
}

// A command still running on a lane when the lanes are drained (its waiter gone at the stop)
// is killed with what it started instead of being waited out, on every lane: the drain then
// ends at once. Commands would run to the test's time limit otherwise, and report it.
TEST(BlockingLanes, DrainEndsTheCommandsStillRunningOnEveryLane) {
  test::TempDir dir;
  test::GroupReaper reaper;
  BlockingLanes lanes(1);
  struct Lane {
    const char* name;
    BlockingPool* pool;
    std::filesystem::path group_file;
    std::future<CommandOutput> out;
  };
  std::vector<Lane> running;
  running.push_back({"the general lane", &lanes.general(), dir.path() / "general", {}});
  running.push_back({"a serial lane", &lanes.serial("listing"), dir.path() / "serial", {}});
  for (auto& lane : running) {
    std::promise<CommandOutput> result;
    lane.out = result.get_future();
    auto job = [&lanes, file = lane.group_file, result = std::move(result)]() mutable {
      result.set_value(run_command(
          *lanes.commands(), {"sh", "-c", "sleep 7261 & echo $$ > '" + file.string() + "'; wait"},
          std::chrono::seconds(30)));
    };
    asio::post(lane.pool->executor(), std::move(job));
  }
  for (const auto& lane : running) {
    SCOPED_TRACE(lane.name);
    ASSERT_TRUE(test::eventually([&] {
      return std::filesystem::exists(lane.group_file) &&
             !trim(test::read_file(lane.group_file)).empty();
    }));
    reaper.watch(std::atoi(std::string(trim(test::read_file(lane.group_file))).c_str()));
  }
  lanes.drain();
  for (auto& lane : running) {
    SCOPED_TRACE(lane.name);
    const auto out = lane.out.get();
    EXPECT_TRUE(out.stopped);
    EXPECT_FALSE(out.timed_out);
    const pid_t group = std::atoi(std::string(trim(test::read_file(lane.group_file))).c_str());
    EXPECT_TRUE(test::eventually([&] { return test::live_group_members(group).empty(); }));
  }
  EXPECT_EQ(lanes.commands()->running(), 0u);
}

}  // namespace
}  // namespace mp

#include "runtime/shared_run.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_future.hpp>

#include "runtime/latch.hpp"
#include "runtime/shutdown_notifier.hpp"
#include "runtime/wait_ends.hpp"
#include "support/eventually.hpp"

namespace mp {
namespace {

using namespace std::chrono_literals;

// Runs numbered from 1; the first one waits until the test lets it go.
struct HeldRuns {
  std::atomic<int> runs = 0;
  std::promise<void> first_started;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();

  int run() {
    const int number = ++runs;
    if (number == 1) {
      first_started.set_value();
      released.wait();
    }
    return number;
  }
};

struct SharedRunWorld {
  // One event loop thread: a request that held it would keep every other one from starting.
  asio::thread_pool loop{1};
  std::shared_ptr<BlockingPool> lane = std::make_shared<BlockingPool>(1);
  HeldRuns work;

  std::shared_ptr<SharedRun<int>> shared(JoinRule rule) {
    return std::make_shared<SharedRun<int>>(
        lane, [this] { return work.run(); }, rule);
  }

  static std::future<SharedRun<int>::Outcome> request(asio::thread_pool& loop,
                                                      const std::shared_ptr<SharedRun<int>>& run) {
    return asio::co_spawn(loop, run->next(), asio::use_future);
  }

  // Whether the loop still takes work while requests wait.
  bool loop_free() {
    std::promise<void> ran;
    asio::post(loop, [&] { ran.set_value(); });
    return ran.get_future().wait_for(30s) == std::future_status::ready;
  }

  ~SharedRunWorld() { loop.join(); }
};

TEST(SharedRun, RequestsDuringASaveShareTheNextOneAndHoldNoThread) {
  SharedRunWorld world;
  const auto saves = world.shared(JoinRule::next_start);
  auto first = SharedRunWorld::request(world.loop, saves);
  world.work.first_started.get_future().wait();
  std::vector<std::future<SharedRun<int>::Outcome>> later;
  for (int i = 0; i < 24; ++i) later.push_back(SharedRunWorld::request(world.loop, saves));
  ASSERT_TRUE(test::eventually([&] { return saves->waiting() == 25; }));
  EXPECT_TRUE(world.loop_free());

  world.work.release.set_value();
  EXPECT_EQ(*first.get(), 1);
  // The save under way may have copied the store before they asked: the next one answers them.
  for (auto& request : later) EXPECT_EQ(*request.get(), 2);
  EXPECT_EQ(world.work.runs, 2);
  EXPECT_EQ(saves->waiting(), 0u);
}

TEST(SharedRun, RequestsDuringAListingShareIt) {
  SharedRunWorld world;
  const auto listings = world.shared(JoinRule::running);
  auto first = SharedRunWorld::request(world.loop, listings);
  world.work.first_started.get_future().wait();
  std::vector<std::future<SharedRun<int>::Outcome>> later;
  for (int i = 0; i < 24; ++i) later.push_back(SharedRunWorld::request(world.loop, listings));
  ASSERT_TRUE(test::eventually([&] { return listings->waiting() == 25; }));
  EXPECT_TRUE(world.loop_free());

  world.work.release.set_value();
  EXPECT_EQ(*first.get(), 1);
  for (auto& request : later) EXPECT_EQ(*request.get(), 1);
  EXPECT_EQ(world.work.runs, 1);
  // A request after the run has ended starts a new one.
  EXPECT_EQ(*SharedRunWorld::request(world.loop, listings).get(), 2);
}

TEST(SharedRun, AFailedRunFailsEveryRequestItAnswers) {
  asio::thread_pool loop(1);
  auto lane = std::make_shared<BlockingPool>(1);
  std::promise<void> release;
  auto released = release.get_future().share();
  const auto saves = std::make_shared<SharedRun<int>>(
      lane,
      [released]() -> int {
        released.wait();
        throw std::runtime_error("disk full");
      },
      JoinRule::running);
  std::vector<std::future<SharedRun<int>::Outcome>> requests;
  for (int i = 0; i < 3; ++i) requests.push_back(SharedRunWorld::request(loop, saves));
  ASSERT_TRUE(test::eventually([&] { return saves->waiting() == 3; }));
  release.set_value();
  for (auto& request : requests) EXPECT_THROW(request.get(), std::runtime_error);
  loop.join();
}

// The daemon's stop drains the lanes, and a lane drops the work it has not begun: a run still
// queued behind other work then never runs. That run must keep nothing alive (neither the shared
// run, nor its lane, nor the requests that waited for it): the requests' coroutines end unanswered
// once the owners let go, instead of holding the lane that holds them.
TEST(SharedRun, ARunItsLaneDropsKeepsNothingAlive) {
  asio::thread_pool loop(1);
  auto lane = std::make_shared<BlockingPool>(1);
  std::promise<void> busy;
  std::promise<void> release;
  asio::post(lane->executor(), [&busy, released = release.get_future().share()] {
    busy.set_value();
    released.wait();
  });
  busy.get_future().wait();
  auto listings = std::make_shared<SharedRun<int>>(
      lane, [] { return 1; }, JoinRule::running);
  auto request = SharedRunWorld::request(loop, listings);
  ASSERT_TRUE(test::eventually([&] { return listings->waiting() == 1; }));

  // The stop: the lane takes no more work, the work in progress ends, the rest is dropped.
  lane->stop();
  release.set_value();
  lane->drain();
  const std::weak_ptr<SharedRun<int>> listings_left = listings;
  const std::weak_ptr<BlockingPool> lane_left = lane;
  listings.reset();
  lane.reset();
  EXPECT_TRUE(listings_left.expired()) << "the dropped run keeps its shared run alive";
  EXPECT_TRUE(lane_left.expired()) << "the dropped run keeps its lane alive";
  ASSERT_EQ(request.wait_for(30s), std::future_status::ready) << "the request never ended";
  EXPECT_THROW(request.get(), std::future_error);
  loop.join();
}

// A caller that waits beside the run gets what a caller of next() gets, the run's result or its
// failure; a stop ends its wait at once, with none, while the run is still under way.
TEST(SharedRun, ACallerBesideTheRunGetsItsOutcomeOrNoneAtTheStop) {
  enum class Ending { result, failure, stop };
  struct Row {
    const char* name;
    Ending ending;
  };
  for (const Row row :
       {Row{"the run's result", Ending::result}, Row{"the run's failure", Ending::failure},
        Row{"the stop during the run", Ending::stop}}) {
    SCOPED_TRACE(row.name);
    asio::thread_pool loop(1);
    auto lane = std::make_shared<BlockingPool>(1);
    ShutdownNotifier stop;
    std::promise<void> started;
    std::promise<void> release;
    auto runs = std::make_shared<SharedRun<int>>(
        lane,
        [&, released = release.get_future().share()] {
          started.set_value();
          released.wait();
          if (row.ending == Ending::failure) throw std::runtime_error("disk full");
          return 7;
        },
        JoinRule::running);
    auto request = asio::co_spawn(
        loop, runs->next_beside(WaitEnds{.any_time = {stop.latch()}, .before_start = {}}),
        asio::use_future);
    started.get_future().wait();
    if (row.ending == Ending::stop) {
      stop.notify();
      ASSERT_EQ(request.wait_for(30s), std::future_status::ready) << "the stop did not end it";
      EXPECT_EQ(request.get(), std::nullopt);
      release.set_value();
    } else {
      release.set_value();
      if (row.ending == Ending::failure) {
        EXPECT_THROW(request.get(), std::runtime_error);
      } else {
        const auto outcome = request.get();
        ASSERT_TRUE(outcome.has_value());
        EXPECT_EQ(**outcome, 7);
      }
    }
    lane->drain();
    loop.join();
  }
}

// An end that may only withdraw a caller before its run began (the stop, for a save): before the
// run, the caller gets none at once and, with nobody left, the run is not made; once the run is
// under way, the caller gets its result. An end at any time takes it off either way.
TEST(SharedRun, ACallerLeavesARunThatHasNotBegunAndOnlyAnAnyTimeEndLeavesOneUnderWay) {
  enum class When { before_the_run, during_the_run };
  struct Row {
    const char* name;
    When when;
    bool any_time;
    std::optional<int> outcome;
    int runs;
  };
  const Row rows[] = {
      {"before-start end before the run", When::before_the_run, false, std::nullopt, 0},
      {"before-start end during the run", When::during_the_run, false, 1, 1},
      {"any-time end before the run", When::before_the_run, true, std::nullopt, 0},
      {"any-time end during the run", When::during_the_run, true, std::nullopt, 1},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    SharedRunWorld world;
    // Work ahead of the run on its lane, so that the run is still to begin while it waits.
    std::promise<void> ahead_started;
    std::promise<void> release_ahead;
    if (row.when == When::before_the_run) {
      asio::post(world.lane->executor(), [&, released = release_ahead.get_future().share()] {
        ahead_started.set_value();
        released.wait();
      });
      ahead_started.get_future().wait();
    } else {
      release_ahead.set_value();
    }
    const auto saves = world.shared(JoinRule::next_start);
    Latch end;
    WaitEnds ends{.any_time = {}, .before_start = {}};
    (row.any_time ? ends.any_time : ends.before_start).push_back(end);
    auto request = asio::co_spawn(world.loop, saves->next_beside(ends), asio::use_future);
    if (row.when == When::during_the_run) {
      world.work.first_started.get_future().wait();
    } else {
      ASSERT_TRUE(test::eventually([&] { return saves->waiting() == 1; }));
    }
    end.set();
    // The end wakes the caller through two turns of its loop (the wake, then the sleep's end):
    // once both have passed, the caller has seen the end before the run can end.
    ASSERT_TRUE(world.loop_free());
    ASSERT_TRUE(world.loop_free());
    if (row.when == When::before_the_run) {
      ASSERT_EQ(request.wait_for(30s), std::future_status::ready) << "the end did not end it";
      release_ahead.set_value();
    }
    world.work.release.set_value();
    if (request.wait_for(30s) != std::future_status::ready) {
      ADD_FAILURE() << "the caller was never answered";
      // Its sleep would keep the loop from ever ending.
      world.loop.stop();
      continue;
    }
    const auto outcome = request.get();
    EXPECT_EQ(outcome ? std::optional<int>(**outcome) : std::nullopt, row.outcome);
    world.lane->drain();
    EXPECT_EQ(world.work.runs, row.runs);
    EXPECT_EQ(saves->waiting(), 0u);
  }
}

}  // namespace
}  // namespace mp

#include "runtime/task_wait.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/use_future.hpp>

#include "runtime/event_loops.hpp"
#include "runtime/task_handle.hpp"

namespace mp {
namespace {

using namespace std::chrono_literals;
using WaitClock = std::chrono::steady_clock;

// A period no round reaches: each due action can come at most once per round.
constexpr auto kNoSecondTick = 1h;

// What one round's task did; written on the task's loop, read after its join.
struct WaitRoundCounts {
  int ticks = 0;
  int saves = 0;
  int readiness = 0;
  int stop_work = 0;
};

enum class WaitRace {
  // The stop comes from another loop while the task's first tick is already due.
  stop_against_due_tick,
  // A tick and a save fall due within microseconds of each other.
  tick_against_save,
  // Another loop reports readiness (flag, then wake) just as the tick falls due.
  readiness_against_tick,
};

// The shape of a periodic task with two schedules and a readiness flag, as the DNS drain
// has: it ends at the stop, or once everything that was due in the round has been done.
asio::awaitable<void> wait_round_task(std::shared_ptr<TaskWait> wait, WaitRace race,
                                      WaitClock::time_point tick_at, WaitClock::time_point save_at,
                                      std::shared_ptr<std::atomic<bool>> ready,
                                      std::shared_ptr<WaitRoundCounts> counts) {
  IntervalSchedule tick(tick_at, kNoSecondTick, MissedTicks::burst);
  IntervalSchedule save(save_at, kNoSecondTick, MissedTicks::skip);
  const bool with_save = race == WaitRace::tick_against_save;
  const bool with_readiness = race == WaitRace::readiness_against_tick;
  for (;;) {
    if (wait->stopped()) {
      ++counts->stop_work;
      co_return;
    }
    const auto now = WaitClock::now();
    if (with_readiness && ready->exchange(false)) ++counts->readiness;
    if (tick.take_due(now)) ++counts->ticks;
    if (with_save && save.take_due(now)) ++counts->saves;
    const bool all_done = counts->ticks == 1 && (!with_save || counts->saves == 1) &&
                          (!with_readiness || counts->readiness == 1);
    if (race != WaitRace::stop_against_due_tick && all_done) co_return;
    auto deadline = tick.next_deadline();
    if (with_save) deadline = std::min(deadline, save.next_deadline());
    co_await wait->sleep_until(deadline);
  }
}

struct WaitRoundFailures {
  std::atomic<int> rounds{0};
  std::atomic<int> wrong{0};
};

// Runs `rounds` rounds one after another: the task on `task_loop`, its racer on `race_loop`.
asio::awaitable<void> wait_round_series(asio::any_io_executor task_loop,
                                        asio::any_io_executor race_loop, int rounds, int series,
                                        WaitRoundFailures& failures) {
  for (int round = 0; round < rounds; ++round) {
    const auto race = static_cast<WaitRace>((round + series) % 3);
    auto stop = std::make_shared<ShutdownNotifier>();
    auto wait = std::make_shared<TaskWait>(task_loop, *stop);
    auto ready = std::make_shared<std::atomic<bool>>(false);
    auto counts = std::make_shared<WaitRoundCounts>();
    const auto now = WaitClock::now();
    // Deadlines a few microseconds either side of the racer, so some rounds sleep first.
    const auto offset = std::chrono::microseconds(round % 7) * 10;
    const auto tick_at = race == WaitRace::stop_against_due_tick ? now : now + offset;
    const auto save_at = now + std::chrono::microseconds(round % 5) * 10;
    auto task = spawn_task(task_loop, "round",
                           wait_round_task(wait, race, tick_at, save_at, ready, counts));
    if (race == WaitRace::stop_against_due_tick) {
      asio::post(race_loop, [stop] { stop->notify(); });
    } else if (race == WaitRace::readiness_against_tick) {
      asio::post(race_loop, [ready, waker = wait->waker()] {
        ready->store(true);
        waker.wake();
      });
    }
    co_await task.join();
    const auto& done = *counts;
    bool right = false;
    switch (race) {
      case WaitRace::stop_against_due_tick:
        right = done.stop_work == 1 && done.ticks <= 1;
        break;
      case WaitRace::tick_against_save:
        right = done.ticks == 1 && done.saves == 1 && done.stop_work == 0;
        break;
      case WaitRace::readiness_against_tick:
        right = done.ticks == 1 && done.readiness == 1 && done.stop_work == 0;
        break;
    }
    if (!right) ++failures.wrong;
    ++failures.rounds;
    // The stop of a finished round may still be posted to the loop: it finds no sleeper.
    stop->notify();
  }
}

// 100,000 rounds over four loops, several series at once: a wake-up that is lost leaves a
// round's task asleep for an hour, and its series never ends. A loaded machine only slows every
// series down, so the bound is on progress: the rounds stop ending only once every series has
// ended or one is stuck.
TEST(TaskWait, NoWakeUpIsLostWhenAStopATickASaveAndReadinessRace) {
  constexpr int kSeries = 8;
  constexpr int kRoundsPerSeries = 12'500;
  constexpr auto kNoProgressLimit = 30s;
  EventLoops loops(4);
  WaitRoundFailures failures;
  std::vector<std::future<void>> series;
  for (int s = 0; s < kSeries; ++s) {
    const auto task_loop = loops.executor(s % loops.size());
    const auto race_loop = loops.executor((s + 1) % loops.size());
    series.push_back(asio::co_spawn(
        loops.executor((s + 2) % loops.size()),
        wait_round_series(task_loop, race_loop, kRoundsPerSeries, s, failures), asio::use_future));
  }
  const auto all_ended = [&] {
    return std::all_of(series.begin(), series.end(),
                       [](auto& f) { return f.wait_for(0s) == std::future_status::ready; });
  };
  int rounds_seen = -1;
  auto last_progress = WaitClock::now();
  bool finished = false;
  while (!(finished = all_ended())) {
    std::this_thread::sleep_for(100ms);
    const int rounds = failures.rounds.load();
    const auto now = WaitClock::now();
    if (rounds != rounds_seen) {
      rounds_seen = rounds;
      last_progress = now;
    } else if (now - last_progress > kNoProgressLimit) {
      finished = all_ended();
      break;
    }
  }
  ASSERT_TRUE(finished) << failures.rounds.load() << " rounds ended";
  for (auto& f : series) f.get();
  EXPECT_EQ(failures.rounds.load(), kSeries * kRoundsPerSeries);
  EXPECT_EQ(failures.wrong.load(), 0);
}

}  // namespace
}  // namespace mp

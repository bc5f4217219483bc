#include "runtime/shutdown_notifier.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>

#include "runtime/wake_timer.hpp"
#include "support/eventually.hpp"

namespace mp {
namespace {

using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;

TEST(ShutdownNotifier, WakesEveryWaiterAndLatchesForLaterWaits) {
  asio::thread_pool pool(4);
  ShutdownNotifier notifier(pool.get_executor());
  std::atomic<int> woken{0};
  std::vector<std::future<void>> waits;
  for (int i = 0; i < 50; ++i) {
    waits.push_back(asio::co_spawn(
        pool,
        [&]() -> asio::awaitable<void> {
          co_await notifier.wait();
          ++woken;
        },
        asio::use_future));
  }
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(woken.load(), 0);
  notifier.notify();
  for (auto& w : waits) ASSERT_EQ(w.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(woken.load(), 50);
  EXPECT_TRUE(notifier.notified());

  auto late = asio::co_spawn(pool, notifier.wait(), asio::use_future);
  EXPECT_EQ(late.wait_for(5s), std::future_status::ready);
  pool.join();
}

TEST(ShutdownNotifier, LosingSideOfARaceIsCancelled) {
  asio::thread_pool pool(4);
  ShutdownNotifier notifier(pool.get_executor());
  // On a strand: the two sides of a race need one thread between them.
  auto ticks = asio::co_spawn(
      asio::make_strand(pool),
      [&]() -> asio::awaitable<int> {
        int count = 0;
        for (int i = 0; i < 200; ++i) {
          asio::steady_timer tick(co_await asio::this_coro::executor, 1ms);
          auto which = co_await (tick.async_wait(asio::use_awaitable) || notifier.wait());
          if (which.index() == 1) co_return -1;
          ++count;
        }
        co_return count;
      },
      asio::use_future);
  ASSERT_EQ(ticks.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(ticks.get(), 200);
  pool.join();
}

// Work that must come before the stop or not at all (a line about the hooks): a stop requested
// while it runs waits for it, and once the stop is in, no such work runs.
TEST(ShutdownNotifier, WorkThatMustComeBeforeTheStopIsWaitedForOrNotRun) {
  ShutdownNotifier notifier;
  std::promise<void> entered;
  std::promise<void> release;
  std::atomic<bool> work_done{false};
  std::thread worker([&] {
    EXPECT_TRUE(notifier.latch().run_unless_set([&] {
      entered.set_value();
      release.get_future().wait();
      work_done = true;
    }));
  });
  entered.get_future().wait();
  std::atomic<bool> notifying{false};
  std::atomic<bool> done_at_announce{false};
  std::promise<bool> done_at_notify;
  std::thread notifier_thread([&] {
    notifying = true;
    EXPECT_TRUE(notifier.notify_after([&] { done_at_announce = work_done.load(); }));
    done_at_notify.set_value(work_done.load());
  });
  ASSERT_TRUE(test::eventually([&] { return notifying.load(); }));
  release.set_value();
  EXPECT_TRUE(done_at_notify.get_future().get()) << "the stop came in while the work ran";
  EXPECT_TRUE(done_at_announce.load()) << "the stop's first line came in while the work ran";
  worker.join();
  notifier_thread.join();
  EXPECT_FALSE(notifier.latch().run_unless_set([] { ADD_FAILURE() << "ran after the stop"; }));
  EXPECT_FALSE(notifier.notify_after([] { ADD_FAILURE() << "a stop announced twice"; }));
}

// Work that must come before the stop holds up the stop alone: a task that begins a wait on the
// stop meanwhile (every runtime loop does, between its steps) goes on at once, and is woken by the
// stop that follows the work.
TEST(ShutdownNotifier, WorkBeforeTheStopHoldsUpNoWaitBeginningMeanwhile) {
  ShutdownNotifier notifier;
  asio::thread_pool loop(1);
  std::promise<void> entered;
  std::promise<void> release;
  std::thread worker([&] {
    notifier.latch().run_unless_set([&] {
      entered.set_value();
      release.get_future().wait();
    });
  });
  entered.get_future().wait();
  std::atomic<bool> waiting{false};
  auto woken = asio::co_spawn(
      loop,
      [&]() -> asio::awaitable<void> {
        const WakeTimer timer(co_await asio::this_coro::executor);
        notifier.wake_on_notify(timer);
        waiting = true;
        co_await timer.sleep_until(WakeTimer::TimePoint::max());
      },
      asio::use_future);
  const bool began = test::eventually([&] { return waiting.load(); });
  release.set_value();
  worker.join();
  EXPECT_TRUE(began) << "the wait was held up by the work";
  notifier.notify();
  woken.get();
  loop.join();
}

}  // namespace
}  // namespace mp

#include "runtime/blocking.hpp"

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <stdexcept>
#include <string>

#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_future.hpp>

#include "support/eventually.hpp"

namespace mp {
namespace {

// Closures holding values are moved through the pool and freed exactly once; results and
// exceptions come back to the caller. Repeated, since a double free does not always crash.
TEST(RunBlocking, ValuesAndErrorsComeBackAndCapturesAreFreedOnce) {
  asio::thread_pool runtime(2);
  BlockingPool pool(2);
  auto shared = std::make_shared<std::string>(64, 'y');
  for (int round = 0; round < 100; ++round) {
    auto done = asio::co_spawn(
        runtime,
        [&]() -> asio::awaitable<std::size_t> {
          std::string text(100, 'x');
          auto by_value = [text, shared] { return text.size() + shared->size(); };
          const auto first = co_await run_blocking(pool, std::move(by_value));
          const auto second = co_await run_blocking(pool, [&] { return text.size(); });
          auto failing = [text]() -> std::size_t { throw std::runtime_error(text.substr(0, 3)); };
          try {
            co_await run_blocking(pool, std::move(failing));
          } catch (const std::runtime_error& error) {
            EXPECT_STREQ(error.what(), "xxx");
            co_return first + second;
          }
          co_return 0;
        },
        asio::use_future);
    ASSERT_EQ(done.get(), 264u);
  }
  // The result reaches the caller before the pool thread has let go of the finished work's
  // frame, so the count is checked once both pools have run everything out.
  pool.drain();
  runtime.join();
  EXPECT_EQ(shared.use_count(), 1);
}

// The last owner of a pool can be work of that very pool (a shared run's job that outlived every
// other holder of the run). The pool is freed all the same, and not under the thread that let it
// go, which goes back into the pool's own loop.
TEST(BlockingPool, WorkOfThePoolCanLetGoOfItLast) {
  for (int round = 0; round < 20; ++round) {
    auto pool = std::make_shared<BlockingPool>(1);
    const std::weak_ptr<BlockingPool> left = pool;
    std::promise<void> release;
    asio::post(pool->executor(), [pool, released = release.get_future().share()]() mutable {
      released.wait();
      // More work of the pool, queued by the thread that lets it go, as a shared run that
      // starts its next run does.
      asio::post(pool->executor(), [] {});
      pool.reset();
    });
    pool.reset();
    release.set_value();
    ASSERT_TRUE(test::eventually([&] { return left.expired(); })) << "round " << round;
  }
}

}  // namespace
}  // namespace mp

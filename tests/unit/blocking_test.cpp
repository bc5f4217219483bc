#include "runtime/blocking.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>

#include <asio/co_spawn.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_future.hpp>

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

}  // namespace
}  // namespace mp

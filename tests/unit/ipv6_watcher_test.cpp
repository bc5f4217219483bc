#include "ebpf/ipv6_watcher.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_future.hpp>

namespace mp {
namespace {

// The watcher is joined at stop, so it has to end when notified, wherever it is: between ticks
// or waiting for its `ip` on a lane held up by slow work.
TEST(Ipv6Watcher, EndsWhenNotifiedEvenWhileItsLaneIsHeldUp) {
  asio::thread_pool runtime(1);
  auto lane = std::make_shared<BlockingPool>(1);
  auto notifier = std::make_shared<ShutdownNotifier>(runtime.get_executor());
  std::promise<void> release;
  asio::post(lane->executor(), [released = release.get_future().share()] { released.wait(); });
  // No map is written: nothing is read before the lane is free again.
  auto watcher = asio::co_spawn(
      runtime, watch_ipv6_addresses(OwnedFd(), "mp-absent0", {}, lane, notifier), asio::use_future);
  notifier->notify();
  EXPECT_EQ(watcher.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  release.set_value();
  lane->drain();
  runtime.join();
}

}  // namespace
}  // namespace mp

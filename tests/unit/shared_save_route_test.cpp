#include "web/shared_save_route.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <optional>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/thread_pool.hpp>

#include "support/eventually.hpp"

namespace mp {
namespace {

// A request as the server makes it: its frame holds the route's handler while it waits, as a
// connection holds the router that holds the handler.
asio::awaitable<void> ask_holding(std::shared_ptr<const AsyncRouteHandler> handler,
                                  std::atomic<bool>& asked) {
  auto reply = (*handler)(HttpRequest{}, RequestEnds{});
  asked.store(true);
  (void)co_await std::move(reply);
}

// The daemon's stop drains the lanes, and a lane drops the work it has not begun. A save still
// queued then never runs: its request waits until the runtime ends, and once the runtime is
// gone nothing of it may be left (the request, the route and its lane holding one another is a
// leak the sanitizer pass reports in the exit status).
TEST(SharedSaveRoute, ASaveItsLaneDropsLeavesNothingOnceTheRuntimeEnds) {
  std::optional<asio::thread_pool> loop(std::in_place, 1);
  auto lane = std::make_shared<BlockingPool>(1);
  std::promise<void> busy;
  std::promise<void> release;
  asio::post(lane->executor(), [&busy, released = release.get_future().share()] {
    busy.set_value();
    released.wait();
  });
  busy.get_future().wait();
  std::atomic<int> saves = 0;
  auto handler = std::make_shared<const AsyncRouteHandler>(
      shared_save_handler(lane, [&saves]() -> Result<HttpResponse> {
        ++saves;
        return HttpResponse{};
      }));
  std::atomic<bool> asked = false;
  asio::co_spawn(*loop, ask_holding(handler, asked), asio::detached);
  ASSERT_TRUE(test::eventually([&] { return asked.load(); }));
  // The request joined in the same turn of the loop that set `asked`.
  std::promise<void> turned;
  asio::post(*loop, [&turned] { turned.set_value(); });
  turned.get_future().wait();

  // The stop: the lane takes no more work, the work in progress ends, the rest is dropped.
  lane->stop();
  release.set_value();
  lane->drain();
  const std::weak_ptr<const AsyncRouteHandler> handler_left = handler;
  const std::weak_ptr<BlockingPool> lane_left = lane;
  handler.reset();
  lane.reset();
  loop->stop();
  loop->join();
  loop.reset();
  EXPECT_EQ(saves, 0);
  EXPECT_TRUE(handler_left.expired()) << "the dropped save keeps its route alive";
  EXPECT_TRUE(lane_left.expired()) << "the dropped save keeps its lane alive";
}

}  // namespace
}  // namespace mp

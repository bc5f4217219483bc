#include "web/pending_replies.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <optional>

#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_future.hpp>

namespace mp {
namespace {

using namespace std::chrono_literals;

// The wait returns at once when no reply is owed, and otherwise only once the last one owed is
// written, whatever thread writes it.
TEST(PendingReplies, TheWaitEndsWhenTheLastReplyOwedIsWritten) {
  asio::thread_pool loop(1);
  const PendingReplies replies;
  EXPECT_EQ(asio::co_spawn(loop, replies.none_owed(), asio::use_future).wait_for(30s),
            std::future_status::ready);

  std::optional<PendingReplies::Hold> first(std::in_place, replies);
  std::optional<PendingReplies::Hold> second(std::in_place, replies);
  auto waited = asio::co_spawn(loop, replies.none_owed(), asio::use_future);
  first.reset();
  // The wait has gone through the loop's turns that the release could have woken.
  for (int turn = 0; turn < 2; ++turn) {
    std::promise<void> passed;
    asio::post(loop, [&passed] { passed.set_value(); });
    passed.get_future().wait();
  }
  EXPECT_EQ(waited.wait_for(0s), std::future_status::timeout) << "a reply is still owed";
  second.reset();
  EXPECT_EQ(waited.wait_for(30s), std::future_status::ready);
  loop.join();
}

}  // namespace
}  // namespace mp

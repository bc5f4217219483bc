#include "device/event_post_queue.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include <fmt/format.h>

#include "support/eventually.hpp"
#include "support/http_listener.hpp"
#include "support/log_capture.hpp"

namespace mp {
namespace {

using namespace std::chrono_literals;

std::vector<NeighborEvent> numbered_events(int count) {
  std::vector<NeighborEvent> events;
  for (int i = 0; i < count; ++i) {
    events.push_back(NeighborEvent{.ts_ms = static_cast<std::uint64_t>(1000 + i),
                                   .event = "online",
                                   .mac = fmt::format("02:00:00:00:00:{:02x}", i),
                                   .ip = "192.168.1.9",
                                   .hostname = "",
                                   .connection_type = "wired"});
  }
  return events;
}

std::shared_ptr<const HttpClient> client_with_timeout(std::chrono::milliseconds timeout) {
  auto client = HttpClient::create(timeout);
  if (!client) throw std::runtime_error(client.error().message());
  return std::move(*client);
}

// An endpoint that never answers: each POST ends on the client's time-out.
TEST(EventPostQueue, BurstBeyondTheBacklogDropsTheOldestAndSendsTheRestInOrder) {
  test::HttpListener listener(200, /*hang=*/true);
  auto lane = std::make_shared<BlockingPool>(1);
  test::LogCapture capture(spdlog::level::warn);
  const auto events = numbered_events(10);
  {
    EventPostQueue queue(lane, client_with_timeout(200ms), listener.url("/hook"), 4);
    queue.submit(events);
    EXPECT_LE(queue.waiting(), 4u);
    ASSERT_EQ(listener.wait_for(4, 20s).size(), 4u);
    EXPECT_TRUE(test::eventually([&] { return queue.waiting() == 0; }));
    lane->drain();
  }
  const auto received = listener.received();
  ASSERT_EQ(received.size(), 4u);
  for (std::size_t i = 0; i < received.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(received[i].body, neighbor_event_json(events[6 + i]));
  }
  const auto lines = capture.lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "[WARN  marrowtide_pellmoray::device] Traffic event export is behind: "
                      "dropped the 6 oldest waiting event(s)"),
            lines.end());
}

// Later bursts queue behind the events waiting; the backlog counts them all.
TEST(EventPostQueue, LaterBurstsQueueBehindAndTheBacklogSpansThem) {
  test::HttpListener listener(200, /*hang=*/true);
  auto lane = std::make_shared<BlockingPool>(1);
  const auto events = numbered_events(7);
  // Each POST is held for a second: the two submits come long before the first one ends.
  EventPostQueue queue(lane, client_with_timeout(1s), listener.url("/hook"), 3);
  queue.submit({events[0]});
  // The first is being sent (the endpoint holds it); three wait, the next burst pushes one out.
  ASSERT_EQ(listener.wait_for(1, 20s).size(), 1u);
  queue.submit({events[1], events[2], events[3]});
  queue.submit({events[4]});
  ASSERT_EQ(listener.wait_for(4, 20s).size(), 4u);
  lane->drain();
  const auto received = listener.received();
  ASSERT_EQ(received.size(), 4u);
  const int expected[] = {0, 2, 3, 4};
  for (std::size_t i = 0; i < received.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(received[i].body, neighbor_event_json(events[expected[i]]));
  }
}

TEST(EventPostQueue, StopDropsTheWaitingEventsAndTheLaneEndsAfterThePostInProgress) {
  test::HttpListener listener(200, /*hang=*/true);
  auto lane = std::make_shared<BlockingPool>(1);
  {
    EventPostQueue queue(lane, client_with_timeout(200ms), listener.url("/hook"));
    queue.submit(numbered_events(30));
    ASSERT_EQ(listener.wait_for(1, 20s).size(), 1u);
    queue.stop();
    EXPECT_EQ(queue.waiting(), 0u);
    queue.submit(numbered_events(3));  // after the stop: dropped
    EXPECT_EQ(queue.waiting(), 0u);
  }
  lane->drain();
  EXPECT_EQ(listener.received().size(), 1u);
}

}  // namespace
}  // namespace mp

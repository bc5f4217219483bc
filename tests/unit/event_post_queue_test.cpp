/*
 * Exercises EventPostQueue, which posts neighbour events as JSON bodies to a URL through an
 * HttpClient, one POST at a time on a BlockingPool lane. It keeps at most one waiting event per
 * MAC, and a newer event takes its MAC's place in line. A newer event for the MAC being sent goes
 * to the back instead. stop() empties the line and drops later submits, leaving only the POST
 * under way. An HttpListener records what arrives, and draining the lane waits for the last POST.
 */
#include "device/event_post_queue.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "support/eventually.hpp"
#include "support/http_listener.hpp"

namespace mp {
namespace {

using namespace std::chrono_literals;

// MACs differ only in the last byte, written as two hex digits, and timestamps count up from 1000.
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

// Throws so that a failing client setup stops the test at once instead of flowing on without a
// client.
std::shared_ptr<const HttpClient> client_with_timeout(std::chrono::milliseconds timeout) {
  auto client = HttpClient::create(timeout);
  if (!client) throw std::runtime_error(client.error().message());
  return std::move(*client);
}

NeighborEvent event_of(int mac, std::string state, std::uint64_t ts_ms) {
  return NeighborEvent{.ts_ms = ts_ms,
                       .event = std::move(state),
                       .mac = fmt::format("02:00:00:00:{:02x}:{:02x}", mac / 256, mac % 256),
                       .ip = fmt::format("192.168.{}.{}", 1 + mac / 200, 2 + mac % 200),
                       .hostname = fmt::format("host-{}", mac),
                       .connection_type = "wired"};
}

// A neighbour flush on a large LAN: every device goes offline in one cycle and back online in
// the next, while the receiver takes its time over each POST. Each device's latest state
// reaches it, byte for byte, the devices in the order they began to wait.
TEST(EventPostQueue, EveryMacsLatestStateReachesASlowReceiver) {
  constexpr int kMacs = 100;
  test::HttpListener listener(200, /*hang=*/false, 20ms);
  auto lane = std::make_shared<BlockingPool>(1);
  std::vector<NeighborEvent> offline;
  std::vector<NeighborEvent> online;
  for (int mac = 0; mac < kMacs; ++mac) {
    offline.push_back(event_of(mac, "offline", 1000));
    online.push_back(event_of(mac, "online", 31000));
  }
  {
    // The queue lives in this block so it is destroyed before the listener's record is read.
    EventPostQueue queue(lane, client_with_timeout(5s), listener.url("/hook"));
    queue.submit(offline);
    queue.submit(online);
    // After both submits each device has at most one waiting event, an online one replacing its
    // offline one if that was still waiting.
    EXPECT_LE(queue.waiting(), std::size_t(kMacs)) << "one waiting event per device at most";
    ASSERT_TRUE(test::eventually([&] { return queue.waiting() == 0; }, 60s));
    // waiting() does not count the event being posted, so the line can be empty while the last
    // POST runs; draining lets it finish.
    lane->drain();
  }
  const auto received = listener.received();
  std::map<std::string, std::string> last_body;
  std::vector<std::string> first_seen;
  // first_seen keeps the order in which MACs first arrived, and last_body keeps each MAC's latest
  // body.
  for (const auto& request : received) {
    const auto mac = nlohmann::json::parse(request.body).at("mac").get<std::string>();
    if (!last_body.contains(mac)) first_seen.push_back(mac);
    last_body[mac] = request.body;
  }
  ASSERT_EQ(last_body.size(), std::size_t(kMacs));
  for (const auto& event : online) {
    SCOPED_TRACE(event.mac);
    EXPECT_EQ(last_body[event.mac], neighbor_event_json(event));
  }
  // Replacement may drop offline events but must add none: at most 200 POSTs for the 200 events
  // submitted.
  EXPECT_LE(received.size(), offline.size() + online.size());
  // Zero-padded hex makes the MAC strings sort like their numbers, so sorted first arrivals mean
  // devices went out in submission order.
  EXPECT_TRUE(std::is_sorted(first_seen.begin(), first_seen.end()))
      << "the device that waits longest goes first";
}

// While one POST is in progress: a newer event for a waiting MAC takes the older one's place
// in the line; a newer event for the MAC being sent waits behind the others.
TEST(EventPostQueue, ANewerEventReplacesItsMacsWaitingOneInPlace) {
  // A 500 ms pause per request keeps the first POST in progress while the next submits land.
  test::HttpListener listener(200, /*hang=*/false, 500ms);
  auto lane = std::make_shared<BlockingPool>(1);
  const auto a_online = event_of(1, "online", 1000);
  const auto b_online = event_of(2, "online", 1000);
  const auto c_online = event_of(3, "online", 1000);
  const auto b_offline = event_of(2, "offline", 2000);
  const auto a_offline = event_of(1, "offline", 2000);
  EventPostQueue queue(lane, client_with_timeout(5s), listener.url("/hook"));
  queue.submit({a_online});
  ASSERT_EQ(listener.wait_for(1, 20s).size(), 1u);
  // The line now holds b_online and c_online. b_offline takes b_online's spot, and a_offline, for
  // the MAC being sent, joins at the back, so three wait.
  queue.submit({b_online, c_online});
  queue.submit({b_offline, a_offline});
  EXPECT_EQ(queue.waiting(), 3u);
  ASSERT_EQ(listener.wait_for(4, 20s).size(), 4u);
  EXPECT_TRUE(test::eventually([&] { return queue.waiting() == 0; }));
  lane->drain();
  const auto received = listener.received();
  ASSERT_EQ(received.size(), 4u);
  // Hence the bodies arrive as a online, b offline, c online, then a offline.
  const NeighborEvent* expected[] = {&a_online, &b_offline, &c_online, &a_offline};
  for (std::size_t i = 0; i < received.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(received[i].body, neighbor_event_json(*expected[i]));
  }
}

TEST(EventPostQueue, StopDropsTheWaitingEventsAndTheLaneEndsAfterThePostInProgress) {
  // The listener never answers, so a POST ends only at the client's 200 ms timeout.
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
  // The lane's only remaining work is the POST in progress, which ends at the timeout, so that
  // first request is all the listener received.
  lane->drain();
  EXPECT_EQ(listener.received().size(), 1u);
}

}  // namespace
}  // namespace mp

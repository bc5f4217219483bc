#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "device/neighbor_event.hpp"
#include "runtime/blocking.hpp"
#include "utils/http_post.hpp"

namespace mp {

// Events that may wait for their POST at once.
inline constexpr std::size_t kEventPostBacklog = 64;

// The device events on their way to the event URL: POSTed one at a time, in order, on a lane of
// their own, so an endpoint that is slow or never answers holds neither the device task nor the
// general lane (discovery, refreshes, blocking routes).
//
// Backlog rule: at most `backlog` events wait. When a burst brings more, the oldest waiting
// events are dropped and their number is logged at warn: the endpoint gets the latest changes.
// Events are never retried. Stopping (or destroying the queue) drops what waits; a POST in
// progress ends within the client's time-out.
class EventPostQueue {
 public:
  EventPostQueue(std::shared_ptr<BlockingPool> lane, std::shared_ptr<const HttpClient> client,
                 std::string url, std::size_t backlog = kEventPostBacklog);
  ~EventPostQueue();
  EventPostQueue(const EventPostQueue&) = delete;
  EventPostQueue& operator=(const EventPostQueue&) = delete;

  // Queues the events behind those waiting and returns at once.
  void submit(std::vector<NeighborEvent> events);
  void stop();
  // Events queued and not yet taken for sending.
  std::size_t waiting() const;

 private:
  struct State;
  static void drain(const std::shared_ptr<State>& state);

  std::shared_ptr<State> state_;
  std::shared_ptr<BlockingPool> lane_;
};

}  // namespace mp

#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "device/neighbor_event.hpp"
#include "runtime/blocking.hpp"
#include "utils/http_post.hpp"

namespace mp {

// The device events on their way to the event URL: POSTed one at a time on a lane of their
// own, so an endpoint that is slow or never answers holds neither the device task nor the
// general lane (discovery, refreshes, blocking routes).
//
// Backlog rule: one event waits per MAC, its latest. A newer event for a MAC that waits takes
// the older one's place in the line, so the backlog never outgrows the device table, and what
// the endpoint hears last about each device is its latest state, however far behind it is.
// MACs are sent in the order they began to wait. Events are never retried. Stopping (or
// destroying the queue) drops what waits; a POST in progress ends within the client's time-out.
class EventPostQueue {
 public:
  EventPostQueue(std::shared_ptr<BlockingPool> lane, std::shared_ptr<const HttpClient> client,
                 std::string url);
  ~EventPostQueue();
  EventPostQueue(const EventPostQueue&) = delete;
  EventPostQueue& operator=(const EventPostQueue&) = delete;

  // Queues the events, in their order, and returns at once.
  void submit(std::vector<NeighborEvent> events);
  void stop();
  // Events queued and not yet taken for sending: one per MAC at most.
  std::size_t waiting() const;

 private:
  struct State;
  static void drain(const std::shared_ptr<State>& state);

  std::shared_ptr<State> state_;
  std::shared_ptr<BlockingPool> lane_;
};

}  // namespace mp

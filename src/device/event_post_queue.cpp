#include "device/event_post_queue.hpp"

#include <deque>
#include <mutex>

#include <asio/post.hpp>

#include "utils/log.hpp"

namespace mp {

struct EventPostQueue::State {
  std::shared_ptr<const HttpClient> client;
  std::string url;
  std::size_t backlog = kEventPostBacklog;
  mutable std::mutex mutex;
  std::deque<NeighborEvent> waiting;
  // A drain job is on the lane (queued or sending); the next submit must not post another.
  bool sending = false;
  bool stopped = false;
};

// Sends the waiting events one by one until none is left or the queue is stopped. It owns the
// state, so it may outlive the queue (the lane drains it at the end of the run).
void EventPostQueue::drain(const std::shared_ptr<State>& state) {
  for (;;) {
    NeighborEvent event;
    {
      std::lock_guard lock(state->mutex);
      if (state->stopped || state->waiting.empty()) {
        state->sending = false;
        return;
      }
      event = std::move(state->waiting.front());
      state->waiting.pop_front();
    }
    send_neighbor_event(*state->client, state->url, event);
  }
}

EventPostQueue::EventPostQueue(std::shared_ptr<BlockingPool> lane,
                               std::shared_ptr<const HttpClient> client, std::string url,
                               std::size_t backlog)
    : state_(std::make_shared<State>()), lane_(std::move(lane)) {
  state_->client = std::move(client);
  state_->url = std::move(url);
  state_->backlog = backlog == 0 ? 1 : backlog;
}

EventPostQueue::~EventPostQueue() {
  stop();
}

void EventPostQueue::submit(std::vector<NeighborEvent> events) {
  std::size_t dropped = 0;
  bool start = false;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->stopped) return;
    for (auto& event : events) state_->waiting.push_back(std::move(event));
    while (state_->waiting.size() > state_->backlog) {
      state_->waiting.pop_front();
      ++dropped;
    }
    start = !state_->sending && !state_->waiting.empty();
    if (start) state_->sending = true;
  }
  if (dropped > 0) {
    logging::get(logging::kDevice)
        ->warn("Traffic event export is behind: dropped the {} oldest waiting event(s)", dropped);
  }
  if (start) asio::post(lane_->executor(), [state = state_] { drain(state); });
}

void EventPostQueue::stop() {
  std::lock_guard lock(state_->mutex);
  state_->stopped = true;
  state_->waiting.clear();
}

std::size_t EventPostQueue::waiting() const {
  std::lock_guard lock(state_->mutex);
  return state_->waiting.size();
}

}  // namespace mp

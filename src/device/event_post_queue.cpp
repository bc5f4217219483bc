#include "device/event_post_queue.hpp"

#include <deque>
#include <mutex>
#include <unordered_map>

#include <asio/post.hpp>

namespace mp {

struct EventPostQueue::State {
  std::shared_ptr<const HttpClient> client;
  std::string url;
  mutable std::mutex mutex;
  // The waiting MACs, each once, in the order they began to wait, and the latest event of each.
  std::deque<std::string> line;
  std::unordered_map<std::string, NeighborEvent> latest;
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
      if (state->stopped || state->line.empty()) {
        state->sending = false;
        return;
      }
      auto waiting = state->latest.extract(state->line.front());
      state->line.pop_front();
      event = std::move(waiting.mapped());
    }
    send_neighbor_event(*state->client, state->url, event);
  }
}

EventPostQueue::EventPostQueue(std::shared_ptr<BlockingPool> lane,
                               std::shared_ptr<const HttpClient> client, std::string url)
    : state_(std::make_shared<State>()), lane_(std::move(lane)) {
  state_->client = std::move(client);
  state_->url = std::move(url);
}

EventPostQueue::~EventPostQueue() {
  stop();
}

void EventPostQueue::submit(std::vector<NeighborEvent> events) {
  bool start = false;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->stopped) return;
    for (auto& event : events) {
      const auto [waiting, added] = state_->latest.try_emplace(event.mac);
      if (added) state_->line.push_back(event.mac);
      waiting->second = std::move(event);
    }
    start = !state_->sending && !state_->line.empty();
    if (start) state_->sending = true;
  }
  if (start) asio::post(lane_->executor(), [state = state_] { drain(state); });
}

void EventPostQueue::stop() {
  std::lock_guard lock(state_->mutex);
  state_->stopped = true;
  state_->line.clear();
  state_->latest.clear();
}

std::size_t EventPostQueue::waiting() const {
  std::lock_guard lock(state_->mutex);
  return state_->latest.size();
}

}  // namespace mp

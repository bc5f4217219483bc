#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "runtime/blocking.hpp"
#include "runtime/shutdown_notifier.hpp"
#include "runtime/wake_timer.hpp"
#include "utils/error.hpp"

namespace mp {

// The `conntrack -L` runs of the flows requests: one at a time, on a lane of their own, and
// shared. A request that arrives while a listing runs waits for that run's result instead of
// starting another, and it waits without holding a thread; so the flows route family holds at
// most the one thread of its lane however many requests come (a 200,000-entry table takes
// seconds, a hung tool its whole time limit).
//
// The daemon's stop ends every wait at once: a request still waiting then gets no listing (its
// reply says the daemon stops), and the listing itself is left to the lanes' drain, which kills
// it, instead of holding up the stop or leaving the client without an answer.
class SharedFlowListing : public std::enable_shared_from_this<SharedFlowListing> {
 public:
  using Listing = std::shared_ptr<const Result<std::string>>;

  // `list` runs on `lane`, which should be a serial lane of the flows alone.
  SharedFlowListing(std::shared_ptr<BlockingPool> lane, std::function<Result<std::string>()> list,
                    std::shared_ptr<const ShutdownNotifier> stop);

  // The result of the listing that is running now, or of one started for this call; none once
  // the stop has come (also when it comes during the wait).
  asio::awaitable<std::optional<Listing>> next();

  BlockingPool& lane() { return *lane_; }
  const ShutdownNotifier& stop() const { return *stop_; }
  // Requests waiting for the running listing.
  std::size_t waiting() const;

 private:
  // One request's side of the hand-over: the listing is written before `done` is set and read
  // only after it was seen set.
  struct Delivery {
    Listing listing;
    std::atomic<bool> done{false};
  };
  struct Waiter {
    std::shared_ptr<Delivery> delivery;
    WakeTimer::Waker waker;
  };

  void run_listing();

  std::shared_ptr<BlockingPool> lane_;
  std::function<Result<std::string>()> list_;
  std::shared_ptr<const ShutdownNotifier> stop_;
  mutable std::mutex mutex_;
  // Set while a listing runs; each waiter sleeps on a timer of its own request's loop, which
  // the listing's end and the stop both wake.
  bool running_ = false;
  std::vector<Waiter> waiters_;
};

}  // namespace mp

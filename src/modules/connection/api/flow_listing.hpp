#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "runtime/blocking.hpp"
#include "utils/error.hpp"

namespace mp {

// The `conntrack -L` runs of the flows requests: one at a time, on a lane of their own, and
// shared. A request that arrives while a listing runs waits for that run's result instead of
// starting another, and it waits without holding a thread; so the flows route family holds at
// most the one thread of its lane however many requests come (a 200,000-entry table takes
// seconds, a hung tool its whole time limit).
class SharedFlowListing : public std::enable_shared_from_this<SharedFlowListing> {
 public:
  using Listing = std::shared_ptr<const Result<std::string>>;

  // `list` runs on `lane`, which should be a serial lane of the flows alone.
  SharedFlowListing(std::shared_ptr<BlockingPool> lane, std::function<Result<std::string>()> list);

  // The result of the listing that is running now, or of one started for this call.
  asio::awaitable<Listing> next();

  BlockingPool& lane() { return *lane_; }
  // Requests waiting for the running listing.
  std::size_t waiting() const;

 private:
  void run_listing();

  std::shared_ptr<BlockingPool> lane_;
  std::function<Result<std::string>()> list_;
  mutable std::mutex mutex_;
  // Set while a listing runs; each waiter resumes its request on the request's own executor.
  bool running_ = false;
  std::vector<std::function<void(Listing)>> waiters_;
};

}  // namespace mp

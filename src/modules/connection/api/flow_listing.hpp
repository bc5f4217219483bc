#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "runtime/blocking.hpp"
#include "runtime/shared_run.hpp"
#include "runtime/shutdown_notifier.hpp"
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
class SharedFlowListing final : public SharedRun<Result<std::string>> {
 public:
  using Listing = Outcome;

  // `list` runs on `lane`, which should be a serial lane of the flows alone. A listing that
  // throws is an error of that listing.
  SharedFlowListing(std::shared_ptr<BlockingPool> lane, std::function<Result<std::string>()> list,
                    std::shared_ptr<const ShutdownNotifier> stop);

  // What next() gives, or none once the stop has come or `client_gone` is set (also when either
  // comes during the wait); no listing is started after the stop, nor for a client that has gone.
  asio::awaitable<std::optional<Listing>> next_unless_stopped(Latch client_gone = Latch());

  const ShutdownNotifier& stop() const { return *stop_; }

 private:
  std::shared_ptr<const ShutdownNotifier> stop_;
};

}  // namespace mp

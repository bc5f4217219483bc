#pragma once

#include <functional>
#include <memory>
#include <string>

#include "runtime/blocking.hpp"
#include "runtime/shared_run.hpp"
#include "utils/error.hpp"

namespace mp {

// The `conntrack -L` runs of the flows requests: one at a time, on a lane of their own, and
// shared. A request that arrives while a listing runs waits for that run's result instead of
// starting another, and it waits without holding a thread; so the flows route family holds at
// most the one thread of its lane however many requests come (a 200,000-entry table takes
// seconds, a hung tool its whole time limit).
class SharedFlowListing final : public SharedRun<Result<std::string>> {
 public:
  using Listing = Outcome;

  // `list` runs on `lane`, which should be a serial lane of the flows alone. A listing that
  // throws is an error of that listing.
  SharedFlowListing(std::shared_ptr<BlockingPool> lane, std::function<Result<std::string>()> list);
};

}  // namespace mp

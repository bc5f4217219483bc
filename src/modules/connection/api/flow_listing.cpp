#include "modules/connection/api/flow_listing.hpp"

#include <exception>
#include <utility>

namespace mp {
namespace {

std::function<Result<std::string>()> listing_or_error(std::function<Result<std::string>()> list) {
  return [list = std::move(list)]() -> Result<std::string> {
    try {
      return list();
    } catch (const std::exception& failure) {
      return fail(failure.what());
    }
  };
}

}  // namespace

SharedFlowListing::SharedFlowListing(std::shared_ptr<BlockingPool> lane,
                                     std::function<Result<std::string>()> list,
                                     std::shared_ptr<const ShutdownNotifier> stop)
    : SharedRun(std::move(lane), listing_or_error(std::move(list)), JoinRule::running),
      stop_(std::move(stop)) {}

asio::awaitable<std::optional<SharedFlowListing::Listing>> SharedFlowListing::next_unless_stopped(
    Latch client_gone) {
  // No listing is started once the daemon stops: the lanes are about to be drained.
  if (stop_->notified()) co_return std::nullopt;
  WaitEnds ends{.any_time = {stop_->latch(), std::move(client_gone)}, .before_start = {}};
  // The listing's own failures are results (listing_or_error); only a failure to wait is
  // caught here, and it becomes this request's error. After a stop, the wait for the listing
  // ends with the drain's kill, unheard; a stop wins over a listing that ended with it, since
  // the reply would be built on a lane that is being drained.
  std::optional<Listing> listing;
  try {
    listing = co_await next_beside(std::move(ends));
  } catch (const std::exception& failure) {
    listing = std::make_shared<const Result<std::string>>(fail(failure.what()));
  }
  co_return listing;
}

}  // namespace mp

#include "modules/connection/api/flow_listing.hpp"

#include <atomic>
#include <exception>
#include <utility>

#include <asio/co_spawn.hpp>
#include <asio/this_coro.hpp>

#include "runtime/wake_timer.hpp"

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

// One request's side of the hand-over: the listing is written before `done` is set and read
// only after it was seen set.
struct ListingDelivery {
  SharedFlowListing::Listing listing;
  std::atomic<bool> done{false};
};

// Waits for the listing beside the request. It holds the wait (`next`), never the shared listing
// itself, so a listing its lane drops at the stop leaves nothing alive (see SharedRun).
asio::awaitable<void> deliver_flow_listing(asio::awaitable<SharedFlowListing::Listing> next,
                                           std::shared_ptr<ListingDelivery> delivery,
                                           WakeTimer::Waker waker) {
  // The listing's own failures are results (listing_or_error); only a failure to wait is
  // caught here, and it becomes this request's error.
  try {
    delivery->listing = co_await std::move(next);
  } catch (const std::exception& failure) {
    delivery->listing = std::make_shared<const Result<std::string>>(fail(failure.what()));
  }
  delivery->done.store(true);
  waker.wake();
}

}  // namespace

SharedFlowListing::SharedFlowListing(std::shared_ptr<BlockingPool> lane,
                                     std::function<Result<std::string>()> list,
                                     std::shared_ptr<const ShutdownNotifier> stop)
    : SharedRun(std::move(lane), listing_or_error(std::move(list)), JoinRule::running),
      stop_(std::move(stop)) {}

asio::awaitable<std::optional<SharedFlowListing::Listing>>
SharedFlowListing::next_unless_stopped() {
  // No listing is started once the daemon stops: the lanes are about to be drained.
  if (stop_->notified()) co_return std::nullopt;
  const auto executor = co_await asio::this_coro::executor;
  // The request sleeps on one timer that the listing's end and the stop both wake; the wait for
  // the listing goes on beside it and, after a stop, ends with the drain's kill, unheard.
  const WakeTimer timer(executor);
  stop_->wake_on_notify(timer);
  auto delivery = std::make_shared<ListingDelivery>();
  asio::co_spawn(executor, deliver_flow_listing(next(), delivery, timer.waker()),
                 [](const std::exception_ptr&) {});
  while (!delivery->done.load() && !stop_->notified()) {
    co_await timer.sleep_until(WakeTimer::TimePoint::max());
  }
  // A stop wins over a listing that ended with it: the reply would be built on a lane that is
  // being drained.
  if (stop_->notified()) co_return std::nullopt;
  co_return delivery->listing;
}

}  // namespace mp

#include "modules/connection/api/flow_listing.hpp"

#include <exception>
#include <utility>

#include <asio/post.hpp>
#include <asio/this_coro.hpp>

namespace mp {

SharedFlowListing::SharedFlowListing(std::shared_ptr<BlockingPool> lane,
                                     std::function<Result<std::string>()> list,
                                     std::shared_ptr<const ShutdownNotifier> stop)
    : lane_(std::move(lane)), list_(std::move(list)), stop_(std::move(stop)) {}

std::size_t SharedFlowListing::waiting() const {
  std::lock_guard lock(mutex_);
  return waiters_.size();
}

asio::awaitable<std::optional<SharedFlowListing::Listing>> SharedFlowListing::next() {
  // No listing is started once the daemon stops: the lanes are about to be drained.
  if (stop_->notified()) co_return std::nullopt;
  auto delivery = std::make_shared<Delivery>();
  const WakeTimer timer(co_await asio::this_coro::executor);
  stop_->wake_on_notify(timer);
  bool start = false;
  {
    std::lock_guard lock(mutex_);
    waiters_.push_back(Waiter{delivery, timer.waker()});
    start = !std::exchange(running_, true);
  }
  if (start) asio::post(lane_->executor(), [self = shared_from_this()] { self->run_listing(); });
  while (!delivery->done.load() && !stop_->notified()) {
    co_await timer.sleep_until(WakeTimer::TimePoint::max());
  }
  // A stop wins over a listing that ended with it: the reply would be built on a lane that is
  // being drained.
  if (stop_->notified()) co_return std::nullopt;
  co_return delivery->listing;
}

void SharedFlowListing::run_listing() {
  Listing listing;
  try {
    listing = std::make_shared<const Result<std::string>>(list_());
  } catch (const std::exception& failure) {
    listing = std::make_shared<const Result<std::string>>(fail(failure.what()));
  }
  std::vector<Waiter> waiters;
  {
    std::lock_guard lock(mutex_);
    waiters.swap(waiters_);
    running_ = false;
  }
  for (auto& waiter : waiters) {
    waiter.delivery->listing = listing;
    waiter.delivery->done.store(true);
    waiter.waker.wake();
  }
}

}  // namespace mp

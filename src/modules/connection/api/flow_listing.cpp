#include "modules/connection/api/flow_listing.hpp"

#include <exception>
#include <utility>

#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/execution/outstanding_work.hpp>
#include <asio/post.hpp>
#include <asio/prefer.hpp>
#include <asio/use_awaitable.hpp>

namespace mp {

SharedFlowListing::SharedFlowListing(std::shared_ptr<BlockingPool> lane,
                                     std::function<Result<std::string>()> list)
    : lane_(std::move(lane)), list_(std::move(list)) {}

std::size_t SharedFlowListing::waiting() const {
  std::lock_guard lock(mutex_);
  return waiters_.size();
}

asio::awaitable<SharedFlowListing::Listing> SharedFlowListing::next() {
  auto self = shared_from_this();
  auto join = [self](auto handler) {
    auto resume = std::make_shared<decltype(handler)>(std::move(handler));
    // Counted as work of the request's executor while it waits, so that it stays alive.
    auto executor = asio::prefer(asio::get_associated_executor(*resume),
                                 asio::execution::outstanding_work.tracked);
    bool start = false;
    {
      std::lock_guard lock(self->mutex_);
      self->waiters_.push_back([resume, executor](Listing listing) {
        asio::post(executor, [resume, listing = std::move(listing)]() mutable {
          std::move (*resume)(std::move(listing));
        });
      });
      start = !std::exchange(self->running_, true);
    }
    if (start) asio::post(self->lane_->executor(), [self] { self->run_listing(); });
  };
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(Listing)>(
      std::move(join), asio::use_awaitable);
}

void SharedFlowListing::run_listing() {
  Listing listing;
  try {
    listing = std::make_shared<const Result<std::string>>(list_());
  } catch (const std::exception& failure) {
    listing = std::make_shared<const Result<std::string>>(fail(failure.what()));
  }
  std::vector<std::function<void(Listing)>> waiters;
  {
    std::lock_guard lock(mutex_);
    waiters.swap(waiters_);
    running_ = false;
  }
  for (auto& waiter : waiters) waiter(listing);
}

}  // namespace mp

#include "runtime/shutdown_notifier.hpp"

#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>

namespace mp {

ShutdownNotifier::ShutdownNotifier(asio::any_io_executor executor)
    : strand_(asio::make_strand(std::move(executor))) {}

void ShutdownNotifier::notify() {
  requested_.store(true);
  asio::post(strand_, [this] {
    latched_ = true;
    for (auto* timer : waiters_) timer->cancel();
  });
}

bool ShutdownNotifier::notified() const {
  return requested_.load();
}

asio::awaitable<void> ShutdownNotifier::wait() {
  // The inner coroutine runs on the strand; co_spawn forwards a cancellation of this wait
  // (the losing side of `||`) to it through the strand as well.
  co_await asio::co_spawn(
      strand_,
      [this]() -> asio::awaitable<void> {
        if (latched_) co_return;
        asio::steady_timer timer(strand_, asio::steady_timer::time_point::max());
        auto position = waiters_.insert(waiters_.end(), &timer);
        std::error_code ignored;
        co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
        waiters_.erase(position);
      },
      asio::use_awaitable);
}

}  // namespace mp

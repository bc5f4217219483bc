#include "runtime/latch.hpp"

#include <atomic>
#include <list>
#include <system_error>

#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>

namespace mp {

struct Latch::State {
  explicit State(asio::any_io_executor executor) : strand(asio::make_strand(std::move(executor))) {}

  asio::strand<asio::any_io_executor> strand;
  std::atomic<bool> requested{false};
  // Touched only on the strand: the waits in progress are timers that never expire, woken by
  // cancelling them. A wait's frame owns its timer; the list only observes it, so a frame
  // destroyed without resuming (its handler dropped unrun) leaves an expired entry that the
  // wake-up skips, never a timer it would touch after its end.
  bool latched = false;
  std::list<std::weak_ptr<asio::steady_timer>> waiters;
};

Latch::Latch(asio::any_io_executor executor)
    : state_(std::make_shared<State>(std::move(executor))) {}

void Latch::set() {
  state_->requested.store(true);
  asio::post(state_->strand, [state = state_] {
    state->latched = true;
    for (const auto& waiter : state->waiters) {
      if (const auto timer = waiter.lock()) timer->cancel();
    }
  });
}

bool Latch::is_set() const {
  return state_->requested.load();
}

asio::awaitable<void> Latch::wait() const {
  if (state_->requested.load()) co_return;
  // Named before the co_await: GCC 12 destroys a capturing temporary closure twice when it is
  // made inside a co_await expression.
  auto body = [state = state_]() -> asio::awaitable<void> {
    if (state->latched) co_return;
    const auto timer =
        std::make_shared<asio::steady_timer>(state->strand, asio::steady_timer::time_point::max());
    auto position = state->waiters.insert(state->waiters.end(), timer);
    std::error_code ignored;
    co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    state->waiters.erase(position);
  };
  // The inner coroutine runs on the strand; co_spawn forwards a cancellation of this wait (the
  // losing side of `||`) to it through the strand as well.
  const auto strand = state_->strand;
  co_await asio::co_spawn(strand, std::move(body), asio::use_awaitable);
}

}  // namespace mp

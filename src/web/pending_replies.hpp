#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include <asio/awaitable.hpp>

#include "runtime/wake_timer.hpp"

namespace mp {

// The connections whose request has been read and whose reply is not yet written. The daemon's
// stop waits for them once no blocking work runs any more: a request whose work was under way at
// the stop then gets its reply before the process ends, instead of losing it to the end of the
// event loops. Each such connection is bounded by its write deadline by then. Copies share one
// count.
class PendingReplies {
  struct State {
    // Counted without the lock: every request passes here, from every loop.
    std::atomic<int> owed{0};
    std::mutex mutex;
    std::vector<WakeTimer::Waker> waiters;
  };

 public:
  // One reply owed, for as long as the object lives.
  class Hold {
   public:
    explicit Hold(const PendingReplies& replies);
    ~Hold();
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;

   private:
    std::shared_ptr<State> state_;
  };

  PendingReplies();

  // Returns once no reply is owed (at once when none is).
  asio::awaitable<void> none_owed() const;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace mp

#pragma once

#include <atomic>
#include <list>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>

namespace mp {

// The notify-all signal that ends the daemon's tasks. A stop request is latched: a wait that
// begins after notify() returns at once. All timer work happens on one strand, so notify() may
// be called from any thread, and a wait raced against another event (`||`) is cancellable.
class ShutdownNotifier {
 public:
  explicit ShutdownNotifier(asio::any_io_executor executor);
  ShutdownNotifier(const ShutdownNotifier&) = delete;
  ShutdownNotifier& operator=(const ShutdownNotifier&) = delete;

  void notify();
  bool notified() const;
  asio::awaitable<void> wait();

 private:
  asio::strand<asio::any_io_executor> strand_;
  // Touched only on the strand.
  bool latched_ = false;
  std::list<asio::steady_timer*> waiters_;
  std::atomic<bool> requested_{false};
};

}  // namespace mp

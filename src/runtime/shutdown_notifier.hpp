#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "runtime/latch.hpp"

namespace mp {

// The notify-all signal that ends the daemon's tasks. A stop request is latched: a wait that
// begins after notify() returns at once, so a task busy between two waits, or the main task
// still starting, sees it at its next wait. notify() may be called from any thread.
class ShutdownNotifier {
 public:
  explicit ShutdownNotifier(asio::any_io_executor executor) : stop_(std::move(executor)) {}
  ShutdownNotifier(const ShutdownNotifier&) = delete;
  ShutdownNotifier& operator=(const ShutdownNotifier&) = delete;

  void notify() { stop_.set(); }
  bool notified() const { return stop_.is_set(); }
  asio::awaitable<void> wait() const { return stop_.wait(); }

 private:
  Latch stop_;
};

}  // namespace mp

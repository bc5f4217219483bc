#pragma once

#include <memory>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

namespace mp {

// A one-shot event that stays set: a wait that begins after set() returns at once. set() may
// be called from any thread, also from a blocking lane; a wait raced against another event
// (`||`) is cancellable. Copies share one event, and the event lives as long as any copy or
// any wait on it, so a setter may outlive the party that waited.
class Latch {
 public:
  explicit Latch(asio::any_io_executor executor);

  void set();
  bool is_set() const;
  asio::awaitable<void> wait() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace mp

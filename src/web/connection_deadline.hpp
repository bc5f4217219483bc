#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>

#include <asio/any_io_executor.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>

namespace mp {

// The deadlines of every connection of one event loop, watched by a single timer. Arming and
// cancelling a timer per connection or per phase costs a timer operation each time (a
// cancelled wait still completes), which was a large part of a short request's cost. Here a
// phase only files its deadline; the one timer waits for the earliest and is re-armed only when
// a phase's deadline comes before the armed one (rare: the phases that follow one another
// mostly end later) or when it fires. It is stopped when the last connection leaves, so an idle
// loop holds no pending wait.
//
// The watch, its connections and their sockets all live on the one loop given here, which runs
// its handlers one at a time: nothing in it is locked.
class DeadlineWatch : public std::enable_shared_from_this<DeadlineWatch> {
 public:
  explicit DeadlineWatch(asio::any_io_executor loop);
  DeadlineWatch(const DeadlineWatch&) = delete;
  DeadlineWatch& operator=(const DeadlineWatch&) = delete;

 private:
  friend class ConnectionDeadline;
  using Clock = std::chrono::steady_clock;
  struct Watched;

  void file(Watched& watched, Clock::time_point ends);
  void forget(Watched& watched);
  void arm(Clock::time_point at);
  void sweep(std::uint64_t generation);

  asio::steady_timer timer_;
  std::multimap<Clock::time_point, Watched*> pending_;
  bool armed_ = false;
  Clock::time_point armed_at_{};
  // Tells the wait that is current from one that was replaced or stopped but whose completion
  // was already queued.
  std::uint64_t generation_ = 0;
};

// One connection's deadline: each phase (reading the request, writing the reply, the drain
// before the close) must end within its limit; when it runs out, the socket's pending
// operation is cancelled and the phase sees expired().
class ConnectionDeadline {
 public:
  ConnectionDeadline(asio::ip::tcp::socket& socket, std::shared_ptr<DeadlineWatch> watch);
  ~ConnectionDeadline();
  ConnectionDeadline(const ConnectionDeadline&) = delete;
  ConnectionDeadline& operator=(const ConnectionDeadline&) = delete;

  // Ends the current phase and starts one that must finish within `limit` from now.
  void start_phase(std::chrono::steady_clock::duration limit);
  // Whether the current phase ran out of time. A completion can already be queued when the
  // deadline passes, so a phase checks this before each new wait, not only after a cancelled
  // one.
  bool expired() const;

 private:
  std::shared_ptr<DeadlineWatch> watch_;
  std::unique_ptr<DeadlineWatch::Watched> watched_;
};

}  // namespace mp

#pragma once

#include <chrono>
#include <memory>

#include <asio/ip/tcp.hpp>

namespace mp {

// One timer bounds every phase of a connection (reading the request, writing the reply, the
// drain before the close): when a phase's time runs out, the socket's pending operation is
// cancelled and the phase sees expired(). Each phase re-arms the same timer, which is far
// cheaper than racing every wait against a timer of its own.
//
// Everything runs on the connection's strand, the socket's executor. The timer's handler holds
// the shared state only weakly and acts only for the phase that armed it, so an expiry that
// was already on its way when the phase (or the connection) ended touches nothing.
class ConnectionDeadline {
 public:
  explicit ConnectionDeadline(asio::ip::tcp::socket& socket);
  ~ConnectionDeadline();
  ConnectionDeadline(const ConnectionDeadline&) = delete;
  ConnectionDeadline& operator=(const ConnectionDeadline&) = delete;

  // Ends the current phase and starts one that must finish within `limit`.
  void start_phase(std::chrono::steady_clock::duration limit);
  // Whether the current phase ran out of time. A completion can already be queued when the
  // timer fires, so a phase checks this before each new wait, not only after a cancelled one.
  bool expired() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace mp

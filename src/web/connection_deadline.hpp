#pragma once

#include <chrono>
#include <memory>

#include <asio/ip/tcp.hpp>

namespace mp {

// One timer bounds every phase of a connection (reading the request, writing the reply, the
// drain before the close): when a phase's time runs out, the socket's pending operation is
// cancelled and the phase sees expired(). A phase arms the timer only when it first has to
// wait on the socket, so a phase whose reads or writes complete at once costs no timer
// operation, and a later phase re-arms the same timer instead of racing a timer of its own.
//
// The connection runs on its strand, the socket's executor; the deadline is used only there.
// The timer's handler holds the shared state weakly and acts (on the strand) only for the
// phase that armed it, so an expiry already on its way when its phase or the connection ended
// touches nothing.
class ConnectionDeadline {
 public:
  explicit ConnectionDeadline(asio::ip::tcp::socket& socket);
  ~ConnectionDeadline();
  ConnectionDeadline(const ConnectionDeadline&) = delete;
  ConnectionDeadline& operator=(const ConnectionDeadline&) = delete;

  // Ends the current phase and starts one that must finish within `limit` from now.
  void start_phase(std::chrono::steady_clock::duration limit);
  // Makes sure the timer runs for the current phase; call before every wait on the socket.
  void arm();
  // Whether the current phase ran out of time. A completion can already be queued when the
  // timer fires, so a phase checks this before each new wait, not only after a cancelled one.
  bool expired() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace mp

#pragma once

#include <memory>

#include <asio/ip/tcp.hpp>

#include "web/connection_permits.hpp"

namespace mp {

// Watches a connection while its request waits for its handler, for the client hanging up: the
// end of its stream, or an error such as a reset. The connection then departs (see
// ConnectionPermits::Permit::depart), so that requests nobody waits for any more cannot hold
// every permit while their handlers wait for a stuck disk or a busy engine. The reply is still
// written when the handler ends: an end of stream may only be the client closing its sending
// side, and such a client still reads.
//
// Bytes the client sends after its request are read and dropped here (the connection drops them
// anyway), so that an end of stream behind them is seen; a client that goes on sending past the
// drain bound has not gone, and is no longer watched.
//
// Everything runs on the connection's loop, which runs its handlers one at a time: nothing is
// locked. The socket and the permit must outlive the watch; when the watch ends (with the
// object), a wait still pending is cancelled, and its completion finds the watch ended and
// touches neither. The socket must have no other operation pending meanwhile.
class HangUpWatch {
 public:
  HangUpWatch(asio::ip::tcp::socket& socket, ConnectionPermits::Permit& permit);
  ~HangUpWatch();
  HangUpWatch(const HangUpWatch&) = delete;
  HangUpWatch& operator=(const HangUpWatch&) = delete;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace mp

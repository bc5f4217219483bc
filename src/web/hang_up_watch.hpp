#pragma once

#include <cstddef>
#include <memory>

#include <asio/ip/tcp.hpp>

#include "runtime/latch.hpp"
#include "web/connection_permits.hpp"

namespace mp {

// Watches a connection while its request waits for its handler, for the client going away, so
// that requests nobody waits for any more cannot hold every permit while their handlers wait for
// a stuck disk or a busy engine.
//
// The end of the client's stream has two meanings: the client closed its connection, or it only
// ended its sending side and still reads. The watch then sends the first byte of the reply (every
// reply begins with it, so a client that reads gets the same bytes) and records it in
// `sent_ahead`: a closed connection answers it with a reset. Meanwhile the connection departs
// (see ConnectionPermits::Permit::depart), as a client that still reads waits for its reply. A
// reset, the client's or the one its closed end answers with, means the client has gone: the
// watch sets `gone` and gives the permit back. The request is then withdrawn if its work has not
// begun; work under way runs on (it is bounded by the lanes' threads, not by the clients).
//
// Bytes the client sends after its request are read and dropped here (the connection drops them
// anyway), so that an end of stream behind them is seen; a client that goes on sending past the
// drain bound has not gone, and is no longer watched.
//
// Everything runs on the connection's loop, which runs its handlers one at a time: nothing is
// locked. The socket, the permit and `sent_ahead` must outlive the watch; when the watch ends
// (with the object), a wait still pending is cancelled, and its completion finds the watch ended
// and touches none of them. The socket must have no other operation pending meanwhile.
class HangUpWatch {
 public:
  HangUpWatch(asio::ip::tcp::socket& socket, ConnectionPermits::Permit& permit, Latch gone,
              std::size_t& sent_ahead);
  ~HangUpWatch();
  HangUpWatch(const HangUpWatch&) = delete;
  HangUpWatch& operator=(const HangUpWatch&) = delete;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace mp

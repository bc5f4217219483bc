#include "web/hang_up_watch.hpp"

#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <system_error>

#include "web/connection.hpp"
#include "web/request_reader.hpp"

namespace mp {

struct HangUpWatch::State : std::enable_shared_from_this<State> {
  State(asio::ip::tcp::socket& socket, ConnectionPermits::Permit& permit)
      : socket(&socket), permit(&permit) {}

  // Both null once the watch has ended.
  asio::ip::tcp::socket* socket;
  ConnectionPermits::Permit* permit;
  bool waiting = false;
  std::size_t dropped = 0;

  // Reads what is there without waiting: the end of the stream or an error means the client
  // has gone; nothing yet means a wait for the socket to become readable. A wait only wakes for
  // what arrives after it was filed (the loop's reactor reports changes), hence the look first.
  void look() {
    std::array<char, kReadChunkBytes> scratch;
    for (;;) {
      const auto n = ::recv(socket->native_handle(), scratch.data(), scratch.size(), MSG_DONTWAIT);
      if (n > 0) {
        dropped += static_cast<std::size_t>(n);
        if (dropped > kDrainBytes) return;
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      permit->depart();
      return;
    }
    waiting = true;
    socket->async_wait(asio::socket_base::wait_read,
                       [self = shared_from_this()](const std::error_code&) {
                         self->waiting = false;
                         // Ended, or woken for another reason (the connection's read deadline
                         // passing cancels the socket's operations): looking again tells.
                         if (self->socket) self->look();
                       });
  }
};

HangUpWatch::HangUpWatch(asio::ip::tcp::socket& socket, ConnectionPermits::Permit& permit)
    : state_(std::make_shared<State>(socket, permit)) {
  state_->look();
}

HangUpWatch::~HangUpWatch() {
  asio::ip::tcp::socket* socket = state_->socket;
  state_->socket = nullptr;
  state_->permit = nullptr;
  if (state_->waiting) {
    std::error_code ignored;
    socket->cancel(ignored);
  }
}

}  // namespace mp

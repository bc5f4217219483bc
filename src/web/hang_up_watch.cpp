#include "web/hang_up_watch.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <system_error>

#include "web/connection.hpp"
#include "web/request_reader.hpp"
#include "web/response_format.hpp"

namespace mp {
namespace {

// Whether the connection is over on our side too: after a reset the socket is closed, whether or
// not a read reported the reset's error.
bool connection_closed(int fd) {
  tcp_info info{};
  socklen_t size = sizeof info;
  if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &size) != 0) return true;
  return info.tcpi_state == TCP_CLOSE;
}

}  // namespace

struct HangUpWatch::State : std::enable_shared_from_this<State> {
  State(asio::ip::tcp::socket& socket, ConnectionPermits::Permit& permit, Latch gone,
        std::size_t& sent_ahead)
      : socket(&socket), permit(&permit), gone(std::move(gone)), sent_ahead(&sent_ahead) {}

  // Null once the watch has ended.
  asio::ip::tcp::socket* socket;
  ConnectionPermits::Permit* permit;
  Latch gone;
  std::size_t* sent_ahead;
  bool waiting = false;
  bool asked = false;
  std::size_t dropped = 0;

  // Reads what is there without waiting: an error means the client has gone; the end of the
  // stream is asked about once (see the class comment), then watched for the reset that answers
  // a closed end; nothing yet means a wait for the socket to become readable. A wait only wakes
  // for what arrives after it was filed (the loop's reactor reports changes), hence the look
  // first.
  void look() {
    std::array<char, kReadChunkBytes> scratch;
    const int fd = socket->native_handle();
    for (;;) {
      const auto n = ::recv(fd, scratch.data(), scratch.size(), MSG_DONTWAIT);
      if (n > 0) {
        dropped += static_cast<std::size_t>(n);
        if (dropped > kDrainBytes) return;
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
        return wait(asio::socket_base::wait_read);
      if (n < 0 || connection_closed(fd)) return leave();
      if (asked) return wait(asio::socket_base::wait_error);
      asked = true;
      permit->depart();
      if (!ask()) return leave();
      // On loopback the reset that answers a closed end is usually there already.
    }
  }

  // Sends the reply's first byte; false when the send finds the connection already broken.
  bool ask() {
    for (;;) {
      const auto n =
          ::send(socket->native_handle(), kStatusLineStart.data(), 1, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n == 1) {
        *sent_ahead = 1;
        return true;
      }
      if (n < 0 && errno == EINTR) continue;
      // A full send buffer cannot happen before the reply; should it, the reset of a client that
      // closes later is still seen.
      return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }
  }

  void leave() {
    gone.set();
    permit->give_back();
  }

  void wait(asio::socket_base::wait_type what) {
    waiting = true;
    socket->async_wait(what, [self = shared_from_this()](const std::error_code&) {
      self->waiting = false;
      // Ended, or woken for another reason (the connection's read deadline passing cancels the
      // socket's operations): looking again tells.
      if (self->socket) self->look();
    });
  }
};

HangUpWatch::HangUpWatch(asio::ip::tcp::socket& socket, ConnectionPermits::Permit& permit,
                         Latch gone, std::size_t& sent_ahead)
    : state_(std::make_shared<State>(socket, permit, std::move(gone), sent_ahead)) {
  state_->look();
}

HangUpWatch::~HangUpWatch() {
  asio::ip::tcp::socket* socket = state_->socket;
  state_->socket = nullptr;
  state_->permit = nullptr;
  state_->sent_ahead = nullptr;
  if (state_->waiting) {
    std::error_code ignored;
    socket->cancel(ignored);
  }
}

}  // namespace mp

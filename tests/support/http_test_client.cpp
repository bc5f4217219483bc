/*
 * Gives tests a raw TCP client for an HTTP server on loopback. TestConnection owns one connected
 * socket and offers byte-level sends, half-close, reset, reading to end of stream and state
 * checks; exchange chains them for one request. wire_reply and error_reply build the expected
 * reply texts.
 */
#include "support/http_test_client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

#include <fmt/format.h>

namespace mp::testing {

TestConnection::TestConnection(std::uint16_t port) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) throw std::runtime_error("socket failed");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd_);
    throw std::runtime_error("connect failed");
  }
}

TestConnection::~TestConnection() {
  if (fd_ >= 0) ::close(fd_);
}

void TestConnection::send(std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error instead of SIGPIPE; short sends
    // repeat with the rest.
    const auto n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // the server may close early (a 413 before the body); the reply tells
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

void TestConnection::close_sending_side() {
  ::shutdown(fd_, SHUT_WR);
}

void TestConnection::reset() {
  // Linger on with a zero timeout makes close send a reset and drop unsent data; fd_ becomes -1 so
  // the destructor does not close it again.
  const linger abort_on_close{1, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &abort_on_close, sizeof abort_on_close);
  ::close(fd_);
  fd_ = -1;
}

std::string TestConnection::read_until_closed(int limit_seconds) {
  // SO_RCVTIMEO bounds each recv, not the whole read, so a server that keeps trickling data can
  // take longer; a timeout ends the read with an errno marker appended.
  timeval limit{limit_seconds, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  std::string reply;
  char chunk[4096];
  while (true) {
    const auto n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n > 0) {
      reply.append(chunk, static_cast<std::size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      if (n < 0) reply += fmt::format("<recv failed: errno {}>", errno);
      return reply;
    }
  }
}

bool TestConnection::input_within(int wait_ms) const {
  pollfd ready{fd_, POLLIN, 0};
  // poll reports readable both for data and for an orderly close, and gives false on timeout or
  // error.
  return ::poll(&ready, 1, wait_ms) > 0;
}

int TestConnection::tcp_state() const {
  tcp_info info{};
  socklen_t length = sizeof info;
  if (::getsockopt(fd_, IPPROTO_TCP, TCP_INFO, &info, &length) != 0) return -1;
  return info.tcpi_state;
}

std::string exchange(std::uint16_t port, std::string_view request, bool close_sending_side) {
  TestConnection connection(port);
  connection.send(request);
  if (close_sending_side) connection.close_sending_side();
  return connection.read_until_closed();
}

std::string wire_reply(int status, std::string_view reason, std::string_view content_type,
                       std::string_view body) {
  return fmt::format("HTTP/1.1 {} {}\r\nContent-Type: {}\r\nContent-Length: {}\r\n\r\n{}", status,
                     reason, content_type, body.size(), body);
}

std::string error_reply(int status, std::string_view reason, std::string_view message) {
  // message goes in as is, without JSON escaping; the doubled braces are fmt's literal braces.
  return wire_reply(status, reason, "application/json",
                    fmt::format(R"({{"status":"error","data":null,"message":"{}"}})", message));
}

}  // namespace mp::testing

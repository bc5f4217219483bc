#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace mp::testing {

// A blocking loopback client for black-box tests of the HTTP server.
class TestConnection {
 public:
  explicit TestConnection(std::uint16_t port);
  ~TestConnection();
  TestConnection(const TestConnection&) = delete;
  TestConnection& operator=(const TestConnection&) = delete;

  void send(std::string_view bytes);
  // Ends our sending side; the server sees the end of the stream.
  void close_sending_side();
  // Closes the connection with a reset instead of an orderly end.
  void reset();
  // Everything the server sends until it closes (gives up after `limit_seconds`).
  std::string read_until_closed(int limit_seconds = 15);
  // Whether the server sends anything (or closes) within `wait_ms`, which is left unread.
  bool input_within(int wait_ms) const;
  // The kernel's TCP state of our end (TCP_ESTABLISHED, TCP_CLOSE_WAIT, TCP_CLOSE ...).
  int tcp_state() const;

 private:
  int fd_ = -1;
};

// Sends `request`, optionally half-closes, and returns the whole reply.
std::string exchange(std::uint16_t port, std::string_view request, bool close_sending_side);

// "HTTP/1.1 {status} {reason}\r\nContent-Type: {type}\r\nContent-Length: {n}\r\n\r\n{body}"
std::string wire_reply(int status, std::string_view reason, std::string_view content_type,
                       std::string_view body);

// The JSON error envelope reply.
std::string error_reply(int status, std::string_view reason, std::string_view message);

}  // namespace mp::testing

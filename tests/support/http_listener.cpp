/*
 * Runs a loopback HTTP server for tests on one background thread. The constructor binds a
 * kernel-chosen port, opens a stop pipe and starts serve(), which accepts one connection at a
 * time, reads one request, records it under mutex_ and wakes wait_for callers. It then replies,
 * holds the connection, or replies after a delay. The destructor writes to the stop pipe, which
 * each poll in the serving thread also watches, and joins the thread before closing any
 * descriptor.
 */
#include "support/http_listener.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <stdexcept>

#include <fmt/format.h>

namespace mp::test {

std::string ReceivedRequest::header(std::string_view name) const {
  for (const auto& line : headers) {
    const auto colon = line.find(':');
    // Matches only when the colon sits right after a name of the same length, so "Content-Length"
    // never matches "Content-Length-Extra:".
    if (colon != name.size()) continue;
    if (std::equal(name.begin(), name.end(), line.begin(), [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) ==
                 std::tolower(static_cast<unsigned char>(b));
        })) {
      std::string value = line.substr(colon + 1);
      // Leading spaces of the value are removed, trailing ones kept: "Content-Length:  5" gives
      // "5".
      value.erase(0, value.find_first_not_of(' '));
      return value;
    }
  }
  return "";
}

HttpListener::HttpListener(int status, bool hang, std::chrono::milliseconds reply_delay)
    : status_(status), hang_(hang), reply_delay_(reply_delay) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) throw std::runtime_error("listener socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  // sin_port stays 0 from value-initialization, so bind picks a free port and getsockname reads it
  // back.
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
      ::listen(listen_fd_, 64) != 0 ||
      ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
      ::pipe2(stop_pipe_, O_CLOEXEC) != 0) {
    ::close(listen_fd_);
    throw std::runtime_error("listener bind");
  }
  port_ = ntohs(addr.sin_port);
  thread_ = std::thread([this] { serve(); });
}

HttpListener::~HttpListener() {
  (void)!::write(stop_pipe_[1], "x", 1);
  thread_.join();
  // held_ is touched only by the serving thread, so it is read only after join.
  for (int fd : held_) ::close(fd);
  ::close(listen_fd_);
  ::close(stop_pipe_[0]);
  ::close(stop_pipe_[1]);
}

std::string HttpListener::url(std::string_view path) const {
  return fmt::format("http://127.0.0.1:{}{}", port_, path);
}

std::vector<ReceivedRequest> HttpListener::wait_for(std::size_t count,
                                                    std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  // Returns whatever arrived even on timeout; callers compare the size themselves.
  arrived_.wait_for(lock, limit, [&] { return requests_.size() >= count; });
  return requests_;
}

std::vector<ReceivedRequest> HttpListener::received() {
  std::lock_guard lock(mutex_);
  return requests_;
}

void HttpListener::serve() {
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;
    // The stop pipe is checked before accept, so a stop wins when both are ready.
    if (fds[1].revents != 0) return;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    ReceivedRequest request;
    if (!read_request(fd, request)) {
      ::close(fd);
      continue;
    }
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(std::move(request));
    }
    arrived_.notify_all();
    if (hang_) {
      held_.push_back(fd);
      continue;
    }
    // Waiting on the stop pipe rather than sleeping lets the destructor end a delay early; the
    // connection then closes without a reply.
    if (reply_delay_.count() > 0) {
      pollfd stop = {stop_pipe_[0], POLLIN, 0};
      if (::poll(&stop, 1, static_cast<int>(reply_delay_.count())) > 0) {
        ::close(fd);
        return;
      }
    }
    const std::string reply = fmt::format(
        "HTTP/1.1 {} Status\r\nContent-Length: 0\r\nConnection: close\r\n\r\n", status_);
    (void)!::write(fd, reply.data(), reply.size());
    ::close(fd);
  }
}

bool HttpListener::read_request(int fd, ReceivedRequest& request) {
  std::string data;
  std::size_t header_end = std::string::npos;
  std::size_t body_length = 0;
  char buffer[4096];
  for (;;) {
    // Done once the headers end and the body is in: with the blank line at 100 and Content-Length
    // 5, 109 bytes are needed; bytes past that are ignored.
    if (header_end != std::string::npos && data.size() >= header_end + 4 + body_length) break;
    pollfd fds[2] = {{fd, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
    // Each wait lasts up to 10 seconds; a timeout, a stop, an end of stream or a read error drops
    // the request unrecorded.
    if (::poll(fds, 2, 10'000) <= 0 || fds[1].revents != 0) return false;
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) return false;
    data.append(buffer, static_cast<std::size_t>(n));
    if (header_end == std::string::npos) {
      header_end = data.find("\r\n\r\n");
      if (header_end == std::string::npos) continue;
      std::size_t start = 0;
      bool first = true;
      while (start < header_end) {
        // header_end is the first blank line, so each search finds a line end no later than it.
        std::size_t end = data.find("\r\n", start);
        std::string line = data.substr(start, end - start);
        if (first) {
          request.request_line = line;
          first = false;
        } else {
          request.headers.push_back(line);
        }
        start = end + 2;
      }
      const std::string length = request.header("Content-Length");
      body_length = length.empty() ? 0 : std::stoul(length);
    }
  }
  request.body = data.substr(header_end + 4, body_length);
  return true;
}

}  // namespace mp::test

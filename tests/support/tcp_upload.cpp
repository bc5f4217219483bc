/*
 * Provides a TCP sink that counts received bytes on a background thread, and an uploader that
 * sends a fixed byte count from a test namespace. The uploader reports how much it sent, whether
 * delivery was confirmed, and how long it took. The sink closes a connection once its sender has
 * closed, and that close is the uploader's proof of delivery. The sink's poll wakes every 50 ms,
 * so the destructor's stop flag takes effect quickly.
 */
#include "support/tcp_upload.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <memory>
#include <vector>

namespace mp::test {
namespace {

sockaddr_in endpoint(const std::string& ip, std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  ::inet_pton(AF_INET, ip.c_str(), &address.sin_addr);
  return address;
}

void set_timeout(int fd, int option, std::chrono::milliseconds limit) {
  timeval tv{};
  tv.tv_sec = limit.count() / 1000;
  // For example, 1500 ms becomes 1 s and 500000 µs.
  tv.tv_usec = (limit.count() % 1000) * 1000;
  ::setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv);
}

}  // namespace

Result<std::unique_ptr<TcpSink>> TcpSink::open(const std::string& ip) {
  // The sink lives on the heap, so the raw pointer its thread captures stays valid while the
  // unique_ptr is moved to the caller.
  std::unique_ptr<TcpSink> sink(new TcpSink());
  sink->listener_ = OwnedFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!sink->listener_.valid()) return std::unexpected(os_error("sink socket", errno));
  const int one = 1;
  ::setsockopt(sink->listener_.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // Port 0 lets the kernel choose a free port; getsockname reads it back into port_.
  auto address = endpoint(ip, 0);
  if (::bind(sink->listener_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    return std::unexpected(os_error("bind sink to " + ip, errno));
  }
  if (::listen(sink->listener_.get(), 8) != 0) return std::unexpected(os_error("listen", errno));
  socklen_t length = sizeof address;
  ::getsockname(sink->listener_.get(), reinterpret_cast<sockaddr*>(&address), &length);
  sink->port_ = ntohs(address.sin_port);
  // The thread starts only after the listener is bound and port_ is set.
  sink->thread_ = std::thread([raw = sink.get()] { raw->serve(); });
  return sink;
}

TcpSink::~TcpSink() {
  // serve checks stop_ after each poll of at most 50 ms, so the join waits roughly one pass at
  // most.
  stop_ = true;
  if (thread_.joinable()) thread_.join();
}

void TcpSink::serve() {
  std::vector<OwnedFd> connections;
  std::vector<char> buffer(256 * 1024);
  while (!stop_) {
    // The watched list is rebuilt on every pass: entry 0 is the listener, and entry i maps to
    // connections[i - 1].
    std::vector<pollfd> watched{{listener_.get(), POLLIN, 0}};
    for (const auto& c : connections) watched.push_back({c.get(), POLLIN, 0});
    // On a timeout or a poll error, the loop simply goes back to check stop_.
    if (::poll(watched.data(), watched.size(), 50) <= 0) continue;
    if (watched[0].revents & POLLIN) {
      const int accepted = ::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC);
      if (accepted >= 0) connections.emplace_back(accepted);
    }
    for (std::size_t i = 1; i < watched.size(); ++i) {
      if (watched[i].revents == 0) continue;
      // MSG_DONTWAIT keeps a readiness report that turns out empty from blocking the loop.
      const ssize_t got = ::recv(watched[i].fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
      if (got > 0) {
        received_ += static_cast<std::size_t>(got);
      } else if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
        connections[i - 1].reset();  // the sender's end: closing tells it all arrived
      }
    }
    // Closed connections are erased only after the scan, so indices into watched stay aligned
    // during it.
    std::erase_if(connections, [](const OwnedFd& c) { return !c.valid(); });
  }
}

Result<UploadOutcome> upload_from_ns(const TestNetwork& net, const std::string& ip,
                                     std::uint16_t port, std::size_t bytes,
                                     std::chrono::milliseconds stall_limit) {
  // The socket is created inside the test namespace, so the upload leaves from that namespace's
  // side of the network.
  auto socket = net.socket_in_ns(SOCK_STREAM);
  if (!socket) return std::unexpected(socket.error());
  const int fd = socket->get();
  // With both timeouts set, a send or recv that makes no progress for stall_limit fails instead of
  // hanging, and the outcome reports the partial upload.
  set_timeout(fd, SO_SNDTIMEO, stall_limit);
  set_timeout(fd, SO_RCVTIMEO, stall_limit);

  UploadOutcome outcome;
  const auto start = std::chrono::steady_clock::now();
  const auto address = endpoint(ip, port);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return std::unexpected(os_error("connect from the namespace to " + ip, errno));
  }
  const std::vector<char> chunk(64 * 1024, 'x');
  while (outcome.sent < bytes) {
    // For example, 150000 bytes go out as 65536, 65536, then 18928.
    const std::size_t want = std::min(chunk.size(), bytes - outcome.sent);
    const ssize_t put = ::send(fd, chunk.data(), want, MSG_NOSIGNAL);
    if (put <= 0) {
      // An interrupted send is retried; a zero return or any other error ends the upload.
      if (put < 0 && errno == EINTR) continue;
      break;  // stalled past the limit, or the connection failed
    }
    outcome.sent += static_cast<std::size_t>(put);
  }
  if (outcome.sent == bytes) {
    ::shutdown(fd, SHUT_WR);
    char byte = 0;
    // The sink closes once it has read everything: end of stream here means delivered.
    outcome.delivered = ::recv(fd, &byte, 1, 0) == 0;
  }
  // elapsed covers the connect, all sends, and the wait for the sink's close.
  outcome.elapsed = std::chrono::steady_clock::now() - start;
  return outcome;
}

}  // namespace mp::test

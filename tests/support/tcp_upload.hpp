#pragma once

// Bulk TCP uploads from a test network's namespace to a sink on the host side, for tests that
// watch the data plane shape or block real traffic.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <thread>

#include "support/netns.hpp"
#include "utils/error.hpp"
#include "utils/owned_fd.hpp"

namespace mp::test {

// Listens on ip:port (port chosen by the kernel) and reads every connection to the end,
// counting the bytes. A connection whose sender goes silent stays open until the sink ends.
class TcpSink {
 public:
  static Result<std::unique_ptr<TcpSink>> open(const std::string& ip);
  ~TcpSink();
  TcpSink(const TcpSink&) = delete;
  TcpSink& operator=(const TcpSink&) = delete;

  std::uint16_t port() const { return port_; }
  // Bytes received on every connection so far.
  std::size_t received() const { return received_.load(); }

 private:
  TcpSink() = default;
  void serve();

  OwnedFd listener_;
  std::uint16_t port_ = 0;
  std::atomic<std::size_t> received_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

struct UploadOutcome {
  std::size_t sent = 0;    // bytes the kernel took from the sender
  bool delivered = false;  // all sent, and the sink read them all and closed
  std::chrono::steady_clock::duration elapsed{};
};

// Connects from the namespace to ip:port and sends `bytes`, then waits for the sink to close.
// `stall_limit` bounds each wait for progress (a send or the close): a connection whose packets
// are all dropped ends there, undelivered.
Result<UploadOutcome> upload_from_ns(const TestNetwork& net, const std::string& ip,
                                     std::uint16_t port, std::size_t bytes,
                                     std::chrono::milliseconds stall_limit);

}  // namespace mp::test

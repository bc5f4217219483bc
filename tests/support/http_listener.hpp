#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace mp::test {

// One request as the listener received it.
struct ReceivedRequest {
  std::string request_line;          // "POST /events HTTP/1.1"
  std::vector<std::string> headers;  // "Name: value", as sent
  std::string body;

  // The value of the first header with this name (case-insensitive), or "".
  std::string header(std::string_view name) const;
};

// A small HTTP/1.1 server on 127.0.0.1 and a free port, serving in its own thread until
// destroyed. Every request is recorded; each gets the configured status with an empty body
// and "Connection: close", or, when hanging, no reply at all until the listener stops. With a
// reply delay it answers each request that long after reading it, one request at a time: a
// slow receiver.
class HttpListener {
 public:
  explicit HttpListener(int status = 200, bool hang = false,
                        std::chrono::milliseconds reply_delay = std::chrono::milliseconds(0));
  ~HttpListener();
  HttpListener(const HttpListener&) = delete;
  HttpListener& operator=(const HttpListener&) = delete;

  std::uint16_t port() const { return port_; }
  std::string url(std::string_view path = "/") const;

  // Waits until at least `count` requests arrived or `limit` passed; returns what arrived.
  std::vector<ReceivedRequest> wait_for(std::size_t count,
                                        std::chrono::milliseconds limit = std::chrono::seconds(10));
  std::vector<ReceivedRequest> received();

 private:
  void serve();
  bool read_request(int fd, ReceivedRequest& request);

  int status_;
  bool hang_;
  std::chrono::milliseconds reply_delay_;
  int listen_fd_ = -1;
  int stop_pipe_[2] = {-1, -1};
  std::uint16_t port_ = 0;
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::vector<ReceivedRequest> requests_;
  std::vector<int> held_;  // connections left without a reply while hanging
  std::thread thread_;
};

}  // namespace mp::test

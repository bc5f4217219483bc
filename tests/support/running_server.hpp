#pragma once

#include <cstdint>
#include <future>
#include <memory>
#include <vector>

#include <asio/thread_pool.hpp>

#include "app/api_router.hpp"
#include "runtime/blocking.hpp"
#include "runtime/shutdown_notifier.hpp"

namespace mp::testing {

// The HTTP server on an ephemeral loopback port with the daemon's API over the given modules'
// routes, on a runtime of its own; stopped through its notifier when the object goes away.
class RunningServer {
 public:
  explicit RunningServer(std::vector<ServedModule> modules = {});
  ~RunningServer();
  RunningServer(const RunningServer&) = delete;
  RunningServer& operator=(const RunningServer&) = delete;

  std::uint16_t port() const { return port_; }

 private:
  asio::thread_pool runtime_{4};
  std::shared_ptr<BlockingPool> blocking_ = std::make_shared<BlockingPool>(2);
  ShutdownNotifier notifier_{runtime_.get_executor()};
  std::uint16_t port_ = 0;
  std::future<void> served_;
};

}  // namespace mp::testing

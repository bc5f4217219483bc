#pragma once

#include <cstdint>
#include <future>

#include <asio/thread_pool.hpp>

#include "modules/module_api_context.hpp"
#include "runtime/blocking.hpp"
#include "runtime/shutdown_notifier.hpp"

namespace mp::testing {

// The HTTP server on an ephemeral loopback port with the given modules, on a runtime of its
// own; stopped through its notifier when the object goes away.
class RunningServer {
 public:
  explicit RunningServer(ModuleContextMap modules = {});
  ~RunningServer();
  RunningServer(const RunningServer&) = delete;
  RunningServer& operator=(const RunningServer&) = delete;

  std::uint16_t port() const { return port_; }

 private:
  asio::thread_pool runtime_{4};
  BlockingPool blocking_{2};
  ShutdownNotifier notifier_{runtime_.get_executor()};
  std::uint16_t port_ = 0;
  std::future<void> served_;
};

}  // namespace mp::testing

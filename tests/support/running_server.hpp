#pragma once

#include <cstddef>
#include <cstdint>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "app/api_router.hpp"
#include "runtime/blocking.hpp"
#include "runtime/event_loops.hpp"
#include "runtime/shutdown_notifier.hpp"

namespace mp::testing {

// The HTTP server on an ephemeral loopback port with the daemon's API over the given modules'
// routes, on event loops of its own (an acceptor on each); stopped through its notifier when
// the object goes away.
class RunningServer {
 public:
  explicit RunningServer(std::vector<ServedModule> modules = {}, std::size_t loops = 4);
  ~RunningServer();
  RunningServer(const RunningServer&) = delete;
  RunningServer& operator=(const RunningServer&) = delete;

  std::uint16_t port() const { return port_; }
  // The daemon's stop as the server sees it: the acceptors close, and the connections in
  // progress finish on their own while the loops still run.
  void stop() { notifier_.notify(); }
  // The threads of the server's loops.
  std::vector<std::thread::id> loop_threads() const { return loops_.threads(); }

 private:
  EventLoops loops_;
  std::shared_ptr<BlockingPool> blocking_ = std::make_shared<BlockingPool>(2);
  ShutdownNotifier notifier_{loops_.executor(0)};
  std::uint16_t port_ = 0;
  std::future<void> served_;
};

}  // namespace mp::testing

#pragma once

#include <memory>
#include <string_view>

#include "modules/connection/connection_context.hpp"
#include "modules/connection/connection_cycle.hpp"
#include "modules/module.hpp"
#include "runtime/blocking_lanes.hpp"
#include "runtime/shutdown_notifier.hpp"
#include "utils/clock.hpp"
#include "utils/interface_info.hpp"

namespace mp {

// Connection statistics: every 3 seconds `conntrack -L` is counted into the shared store (on a
// serial lane of its own, so a slow listing delays nothing else), and /api/connection serves
// the counts and the live flow list. Needs no kernel data plane.
class ConnectionModule final : public Module {
 public:
  static constexpr std::string_view kCycleLane = "connection cycle";
  // Where the flows requests' listings and replies run, one at a time.
  static constexpr std::string_view kFlowsLane = "connection flows";
  static constexpr std::chrono::seconds kPeriod{3};

  // `io` carries the listing, the IPv4-to-MAC table and the clock; what it captures must stay
  // valid on its own (a cycle abandoned at the stop finishes later on its lane). `stop` is the
  // daemon's: the flows requests still waiting when it comes are answered at once.
  ConnectionModule(
      std::shared_ptr<ConnectionContext> context, ConnectionCycleIo io,
      std::shared_ptr<BlockingLanes> lanes,
      std::shared_ptr<const ShutdownNotifier> stop = std::make_shared<ShutdownNotifier>());

  std::string_view name() const override { return "connection"; }
  Result<void> initialize() override { return {}; }
  asio::awaitable<Result<void>> run(const ShutdownNotifier& stop) override;
  RouteGroup routes() const override;

  const std::shared_ptr<ConnectionContext>& context() const { return context_; }

 private:
  std::shared_ptr<ConnectionContext> context_;
  ConnectionCycleIo io_;
  std::shared_ptr<BlockingLanes> lanes_;
  std::shared_ptr<const ShutdownNotifier> stop_;
};

// The real listing (`conntrack -L` with its time limit) and a 5-second cache of the
// neighbour table, read with `clock`; their commands are entered in `running`.
ConnectionCycleIo real_connection_io(std::shared_ptr<const Clock> clock,
                                     std::shared_ptr<RunningCommands> running);

// "Initializing connection module..." and the module with an empty store over the interface's
// IPv4 address and netmask.
std::shared_ptr<ConnectionModule> make_connection_module(
    const InterfaceInfo& interface_info, std::shared_ptr<HostnameBindings> hostname_bindings,
    std::shared_ptr<BlockingLanes> lanes, std::shared_ptr<const Clock> clock,
    std::shared_ptr<const ShutdownNotifier> stop);

}  // namespace mp

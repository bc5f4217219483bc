/*
 * Wires up the connection module. make_connection_module builds the context and the real io. run
 * ticks every kPeriod and runs one cycle at a time on the cycle lane until the stop. routes gives
 * the flows endpoint a SharedFlowListing on a lane of its own. Both the cycle and the flows
 * listings run `conntrack -L` through the commands registry the lanes provide, so the daemon's
 * stop can end them.
 */
#include "modules/connection/connection_module.hpp"

#include <fmt/format.h>

#include <asio/this_coro.hpp>

#include "modules/connection/api/connection_routes.hpp"
#include "modules/connection/conntrack_command.hpp"
#include "runtime/blocking_or_stop.hpp"
#include "runtime/task_wait.hpp"
#include "utils/log.hpp"
#include "utils/repeated_failure_log.hpp"

namespace mp {

ConnectionModule::ConnectionModule(std::shared_ptr<ConnectionContext> context, ConnectionCycleIo io,
                                   std::shared_ptr<BlockingLanes> lanes,
                                   std::shared_ptr<const ShutdownNotifier> stop)
    : context_(std::move(context)),
      io_(std::move(io)),
      lanes_(std::move(lanes)),
      stop_(std::move(stop)) {}

asio::awaitable<Result<void>> ConnectionModule::run(const ShutdownNotifier& stop) {
  const auto log = logging::get(logging::kMonitorConnection);
  const TaskWait wait(co_await asio::this_coro::executor, stop);
  IntervalSchedule ticks(std::chrono::steady_clock::now(), kPeriod, MissedTicks::burst);
  BlockingPool& lane = lanes_->serial(kCycleLane);
  // A missing or broken tool fails every cycle the same way.
  RepeatedFailureLog failures(logging::kMonitorConnection, "Connection statistics updated again");
  while (co_await wait.tick(ticks)) {
    // Owns what it touches: at the stop the wait is abandoned and the cycle ends on its lane.
    auto cycle = [context = context_, io = io_] { return update_connection_stats(*context, io); };
    const auto outcome = co_await run_blocking_or_stop(lane, stop, std::move(cycle));
    // No outcome means the stop came before the cycle finished, so the loop leaves instead of
    // counting that as a failure.
    if (!outcome) break;
    // Failures and each success are both reported to failures, so it can tell a run of identical
    // errors from a recovery.
    if (!*outcome) {
      failures.failed(fmt::format("Failed to parse connection statistics: {}",
                                  format_error_inline(outcome->error())));
    } else {
      failures.succeeded();
    }
  }
  log->info("Connection monitoring module received shutdown signal, stopping...");
  co_return Result<void>{};
}

RouteGroup ConnectionModule::routes() const {
  // The flows have a lane of their own: a listing may take the tool's whole time limit, and
  // it must never hold a thread that other routes need.
  std::shared_ptr<BlockingPool> lane(lanes_, &lanes_->serial(kFlowsLane));
  // Captures the commands registry, so each flows listing is entered there like the cycle's
  // listings.
  auto list = [running = lanes_->commands()] { return run_conntrack_list(*running); };
  return connection_routes(
      context_, std::make_shared<SharedFlowListing>(std::move(lane), std::move(list), stop_));
}

ConnectionCycleIo real_connection_io(std::shared_ptr<const Clock> clock,
                                     std::shared_ptr<RunningCommands> running) {
  // One cache per io, shared by every copy of io, so all copies of ip_mac_map read the same cached
  // table.
  auto cache = std::make_shared<IpMacCache>([running] { return collect_ip_mac_map(*running); });
  ConnectionCycleIo io;
  io.list_connections = [running] { return run_conntrack_list(*running); };
  io.ip_mac_map = [cache] { return cache->get_ip_mac_map(); };
  io.clock = std::move(clock);
  return io;
}

std::shared_ptr<ConnectionModule> make_connection_module(
    const InterfaceInfo& interface_info, std::shared_ptr<HostnameBindings> hostname_bindings,
    std::shared_ptr<BlockingLanes> lanes, std::shared_ptr<const Clock> clock,
    std::shared_ptr<const ShutdownNotifier> stop) {
  logging::get(logging::kCommand)->info("Initializing connection module...");
  auto context = std::make_shared<ConnectionContext>();
  context->connection_stats = std::make_shared<ConnectionStatsStore>();
  context->hostname_bindings = std::move(hostname_bindings);
  context->interface_ipv4 = interface_info.ipv4;
  context->interface_netmask = interface_info.netmask;
  // The cycle's commands go into the same registry that routes later hands to the flows listings.
  auto io = real_connection_io(std::move(clock), lanes->commands());
  return std::make_shared<ConnectionModule>(std::move(context), std::move(io), std::move(lanes),
                                            std::move(stop));
}

}  // namespace mp

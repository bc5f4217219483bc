/*
 * Connects the traffic context to the module host. initialize runs the one-time start-up, and run
 * drives the loop on the cycle and storage serial lanes. routes, health_problem and counter_claims
 * all read the same shared context. A failed stop does not fail run; its error is kept under a
 * mutex for stop_failure.
 */
#include "modules/traffic/traffic_module.hpp"

#include "modules/traffic/api/traffic_routes.hpp"
#include "modules/traffic/cycle/shared_counter_table.hpp"
#include "modules/traffic/stores/long_term_store.hpp"
#include "modules/traffic/traffic_init.hpp"
#include "modules/traffic/traffic_task.hpp"

namespace mp {

TrafficModule::TrafficModule(std::shared_ptr<TrafficContext> context,
                             std::shared_ptr<BlockingLanes> lanes,
                             std::shared_ptr<const Clock> clock)
    : context_(std::move(context)), lanes_(std::move(lanes)), clock_(std::move(clock)) {
  if (context_->long_term_store) {
    // History ring writes are spread over kRingWriteHelpers general-lane tasks beside the storage
    // lane.
    context_->long_term_store->share_ring_writers(general_lane(lanes_), kRingWriteHelpers);
  }
}

Result<void> TrafficModule::initialize() {
  return initialize_traffic(*context_, *clock_);
}

asio::awaitable<Result<void>> TrafficModule::run(const ShutdownNotifier& stop) {
  auto stopped =
      co_await run_traffic_module(context_, lanes_->serial(kCycleLane),
                                  lanes_->serial(kStorageLane), lanes_->general(), *clock_, stop);
  // The stop's save error is recorded rather than returned, and run still completes with success.
  if (!stopped) {
    std::lock_guard lock(stop_failure_mutex_);
    stop_failure_ = std::move(stopped.error());
  }
  co_return Result<void>{};
}

std::optional<Error> TrafficModule::stop_failure() const {
  std::lock_guard lock(stop_failure_mutex_);
  return stop_failure_;
}

std::function<std::optional<std::string>()> TrafficModule::health_problem() const {
  // Captures the shared cell by value, so each health check copies its current problem.
  return [problem = context_->counter_table_problem] { return problem->copy(); };
}

std::shared_ptr<CounterClaims> TrafficModule::counter_claims() const {
  // Empty when there is no data plane or its counter table could not be shared.
  return context_->counter_table;
}

RouteGroup TrafficModule::routes() const {
  // The aliasing constructor points at the storage lane but shares ownership of lanes_, so the
  // route handlers keep every lane alive.
  return traffic_routes(context_,
                        std::shared_ptr<BlockingPool>(lanes_, &lanes_->serial(kStorageLane)));
}

}  // namespace mp

#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "modules/module.hpp"
#include "modules/traffic/traffic_context.hpp"
#include "runtime/blocking_lanes.hpp"
#include "utils/clock.hpp"

namespace mp {

// The traffic module: per-device counters, rates, history and quotas, kept by a one-second
// cycle on a serial lane of its own, and the /api/traffic routes over the same stores.
class TrafficModule final : public Module {
 public:
  // The serial lanes of the cycles, and of the history writes and the stop work.
  static constexpr std::string_view kCycleLane = "traffic cycle";
  static constexpr std::string_view kStorageLane = "traffic storage";
  // General-lane tasks that write ring files beside the storage lane in an hour's batch of slot
  // writes: four writers at once took the most from the disk we measured (one write spends most
  // of its time in fsync), and each task gives its thread back after every file.
  static constexpr std::size_t kRingWriteHelpers = 3;

  TrafficModule(std::shared_ptr<TrafficContext> context, std::shared_ptr<BlockingLanes> lanes,
                std::shared_ptr<const Clock> clock);

  std::string_view name() const override { return "traffic"; }
  Result<void> initialize() override;
  asio::awaitable<Result<void>> run(const ShutdownNotifier& stop) override;
  RouteGroup routes() const override;
  std::optional<Error> stop_failure() const override;
  // The kernel's counter table while it is full.
  std::function<std::optional<std::string>()> health_problem() const override;
  std::shared_ptr<CounterClaims> counter_claims() const override;

  const std::shared_ptr<TrafficContext>& context() const { return context_; }

 private:
  std::shared_ptr<TrafficContext> context_;
  std::shared_ptr<BlockingLanes> lanes_;
  std::shared_ptr<const Clock> clock_;
  mutable std::mutex stop_failure_mutex_;
  std::optional<Error> stop_failure_;
};

}  // namespace mp

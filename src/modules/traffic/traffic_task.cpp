#include "modules/traffic/traffic_task.hpp"

#include <chrono>
#include <string>
#include <vector>

#include <fmt/format.h>

#include <asio/this_coro.hpp>

#include "device/device_manager.hpp"
#include "device/neighbor_table.hpp"
#include "device/system_access.hpp"
#include "modules/traffic/cycle/snapshot_reader.hpp"
#include "modules/traffic/cycle/storage_handover.hpp"
#include "modules/traffic/cycle/traffic_cycle.hpp"
#include "modules/traffic/export/traffic_export.hpp"
#include "modules/traffic/stores/long_term_store.hpp"
#include "modules/traffic/stores/quota_store.hpp"
#include "runtime/blocking.hpp"
#include "runtime/task_wait.hpp"
#include "utils/log.hpp"

namespace mp {
namespace {

TrafficCycleIo real_io(const TrafficContext& context, const Clock& clock,
                       std::shared_ptr<RunningCommands> running) {
  TrafficCycleIo io;
  if (context.ebpf) {
    io.read_snapshot = [ebpf = context.ebpf] { return read_traffic_snapshot(*ebpf); };
  }
  io.counter_table = context.counter_table;
  io.read_neighbors = [manager = context.device_manager,
                       system = real_system_access(std::move(running))] {
    return read_neighbor_table(*manager, system);
  };
  io.clock = &clock;
  return io;
}

Result<void> stop_traffic_module(TrafficContext& context, bool storage_enabled,
                                 const Clock& clock) {
  auto log = logging::get(logging::kMonitorTraffic);
  log->debug("Traffic monitoring module received shutdown signal, stopping...");
  std::vector<std::string> lost;
  if (storage_enabled) {
    log->debug("Flushing all dirty rings before shutdown...");
    if (auto flushed = flush_traffic_storage(*context.long_term_store); !flushed) {
      const auto line = fmt::format("Failed to flush long-term rings during shutdown: {}",
                                    format_error_inline(flushed.error()));
      log->error("{}", line);
      lost.push_back(line);
    }
  }
  auto quotas = context.quota_store->lock();
  if (auto saved = save_quota_state(*quotas, clock); !saved) {
    const auto line = fmt::format("Failed to persist traffic quota state during shutdown: {}",
                                  format_error_inline(saved.error()));
    log->error("{}", line);
    lost.push_back(line);
  }
  if (lost.empty()) return {};
  return std::unexpected(
      Error("The traffic module could not save its data at stop; what changed since the last "
            "save is lost",
            std::move(lost)));
}

}  // namespace

asio::awaitable<Result<void>> run_traffic_module(std::shared_ptr<TrafficContext> traffic,
                                                 BlockingPool& cycle_lane,
                                                 BlockingPool& storage_lane,
                                                 BlockingPool& export_lane, const Clock& clock,
                                                 const ShutdownNotifier& shutdown) {
  TrafficContext& context = *traffic;
  auto executor = co_await asio::this_coro::executor;
  const auto export_state = make_export_state();
  const bool storage_enabled = context.options.traffic.traffic_enable_storage;
  const std::string export_url = context.options.traffic.traffic_export_url;
  const TaskWait wait(executor, shutdown);
  IntervalSchedule ticks(std::chrono::steady_clock::now(), std::chrono::seconds(1),
                         MissedTicks::burst);
  const TrafficCycleIo io = real_io(context, clock, cycle_lane.commands());
  TrafficCycleState state;
  const auto storage = std::make_shared<StorageHandover>(context.long_term_store);

  // The first cycle counts from zero: the counter table is this run's own, made by the load, so
  // all it holds is the LAN's traffic since the classifiers were attached, counted while the
  // history was read and the API came up.
  while (co_await wait.tick(ticks)) {
    auto cycle =
        co_await run_blocking(cycle_lane, [&] { return run_traffic_cycle(context, io, state); });
    hand_over_storage(storage, cycle.storage, storage_lane);
    if (cycle.export_batch) {
      hand_over_export(export_state, export_url, std::move(*cycle.export_batch), export_lane);
    }
  }
  // An export still in flight finishes on its lane within its time-out; the lanes are drained
  // before the process ends. The stop's saves queue behind the history writes still owed, so
  // they land in order and none is dropped by the drain.
  co_return co_await run_blocking(
      storage_lane, [&] { return stop_traffic_module(context, storage_enabled, clock); });
}

}  // namespace mp

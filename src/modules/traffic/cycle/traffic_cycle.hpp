#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "device/device.hpp"
#include "modules/traffic/cycle/cycle_passes.hpp"
#include "modules/traffic/cycle/shared_counter_table.hpp"
#include "modules/traffic/export/export_device.hpp"
#include "modules/traffic/stores/traffic_snapshot.hpp"
#include "modules/traffic/traffic_context.hpp"
#include "utils/clock.hpp"
#include "utils/error.hpp"
#include "utils/log.hpp"
#include "utils/repeated_failure_log.hpp"

namespace mp {

// Where one traffic cycle gets what lies outside the daemon: the kernel counters, the
// neighbour table and the time. The traffic task passes the real ones; tests pass their own.
struct TrafficCycleIo {
  // Absent when no kernel data plane is loaded.
  std::function<Result<TrafficSnapshot>()> read_snapshot;
  std::function<Result<std::vector<NeighborDevice>>()> read_neighbors;
  const Clock* clock = nullptr;
  // The counter table, kept by each cycle and shared with the policy engine's claims; absent,
  // the table is left to the kernel.
  std::shared_ptr<SharedCounterTable> counter_table;
};

// What one cycle leaves for the next: the time of its tick, so that the checkpoint happens on
// the first tick of a new period even when the boundary second is missed, and the run of failed
// quota saves, so that a save failing on every pass (a full disk) is logged once with a count.
struct TrafficCycleState {
  std::optional<std::uint64_t> previous_tick_ms;
  RepeatedFailureLog quota_saves{logging::kMonitorTraffic, "Traffic quota state saved again"};
};

// What one cycle hands on: the device list to export (when `--traffic-export-url` holds more
// than white space) and the history writes it owes (the hour close's ring slots, the
// checkpoint), for write_accumulators on the storage lane.
struct TrafficCycleResult {
  std::optional<ExportBatch> export_batch;
  AccumulatorWrites storage;
};

// One second of traffic work: deltas, totals and rates per device, scheduled limits in force,
// quota usage, room in the counter table for the devices (with `io.counter_table`), offline
// devices, real-time samples, accumulators with the hour close, and the quota save. Blocks on the
// quota file and on the neighbour-table commands: run it off the runtime workers. Never fails: each
// failure is logged and the cycle goes on.
TrafficCycleResult run_traffic_cycle(TrafficContext& context, const TrafficCycleIo& io,
                                     TrafficCycleState& state);

}  // namespace mp

#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include "config/config.hpp"
#include "device/device_manager.hpp"
#include "device/hostname_bindings.hpp"
#include "modules/traffic/cycle/cycle_passes.hpp"
#include "modules/traffic/cycle/shared_counter_table.hpp"
#include "modules/traffic/cycle/traffic_cycle.hpp"
#include "modules/traffic/traffic_context.hpp"
#include "support/fake_counter_table.hpp"
#include "support/manual_clock.hpp"
#include "support/temp_dir.hpp"
#include "utils/log.hpp"
#include "utils/repeated_failure_log.hpp"

namespace mp::test {

// 2025-12-14 10:00:00 UTC: an hour boundary.
inline constexpr std::uint64_t kTenOClock = 1'765'706'400'000;

inline TrafficCounters wan(std::uint64_t rx, std::uint64_t tx = 0) {
  TrafficCounters counters{};
  counters.wan_rx_bytes = rx;
  counters.wan_tx_bytes = tx;
  return counters;
}

// One traffic module on a temporary data directory, with a kernel reading, a neighbour table
// and a clock that the rows set.
struct TrafficWorld {
  TempDir dir;
  std::shared_ptr<ManualClock> clock =
      std::make_shared<ManualClock>(static_cast<std::int64_t>(kTenOClock));
  Result<TrafficSnapshot> kernel = TrafficSnapshot{};
  std::vector<NeighborDevice> neighbors;
  TrafficContext context;
  TrafficCycleState state;
  RepeatedFailureLog accumulator_saves{logging::kStorageTraffic, "Accumulators saved again"};
  TrafficCycleIo io;
  std::shared_ptr<SharedCounterTable> counter_table;

  TrafficWorld() {
    Config options;
    options.common.data_dir = dir.path().string();
    options.traffic.enable_traffic = true;
    options.traffic.traffic_flush_interval = 60;
    options.traffic.traffic_export_url = "http://127.0.0.1:9/devices";
    auto bindings = std::make_shared<HostnameBindings>();
    auto manager = new_device_manager("lan0", InterfaceInfo{}, {}, bindings, false);
    context = make_traffic_context(options, bindings, manager, nullptr, clock);
    io.read_snapshot = [this]() { return kernel; };
    io.read_neighbors = [this]() -> Result<std::vector<NeighborDevice>> { return neighbors; };
    io.clock = clock.get();
    std::filesystem::create_directories(longterm());
  }

  void add_device(const MacAddress& mac) {
    std::lock_guard lock(context.device_manager->devices.mutex);
    context.device_manager->devices.value[mac].mac = mac;
  }
  Device device(const MacAddress& mac) { return *get_device(*context.device_manager, mac); }
  // The kernel's counter table in memory, read and kept by the cycles; `table` must outlive
  // the world.
  void keep(FakeCounterTable& table) {
    io.read_snapshot = [&table]() -> Result<TrafficSnapshot> { return table.entries; };
    counter_table = share_counter_table(table.io(), context.device_manager, context.removals,
                                        context.counter_table_problem);
    io.counter_table = counter_table;
    context.counter_table = counter_table;  // the removal's, as the daemon shares it
  }
  // One cycle, then the history writes it owes, as the storage lane would run them next.
  std::optional<ExportBatch> tick_at(std::uint64_t ms) {
    clock->set(static_cast<std::int64_t>(ms));
    auto result = run_traffic_cycle(context, io, state);
    write_accumulators(*context.long_term_store, result.storage, accumulator_saves);
    return std::move(result.export_batch);
  }
  std::filesystem::path longterm() const { return dir.path() / "metrics" / "longterm"; }
  std::filesystem::path quota_file() const { return dir.path() / "traffic_quotas.json"; }
};

}  // namespace mp::test

#pragma once

// What the traffic benchmarks share: a scratch directory, device MACs by number, and a traffic
// module over N numbered devices whose kernel counters the benchmark moves by hand.

#include <stdlib.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "config/config.hpp"
#include "device/device_manager.hpp"
#include "device/hostname_bindings.hpp"
#include "ebpf/dataplane_records.hpp"
#include "modules/traffic/cycle/traffic_cycle.hpp"
#include "modules/traffic/traffic_context.hpp"
#include "support/manual_clock.hpp"

namespace mp::bench {

inline std::filesystem::path scratch_dir() {
  auto pattern = (std::filesystem::temp_directory_path() / "mp-bench-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) std::abort();
  return pattern;
}

// Distinct locally administered MACs for up to 2^24 devices.
inline MacAddress mac_of(std::uint32_t i) {
  return {0x02,
          0,
          static_cast<std::uint8_t>(i >> 16),
          static_cast<std::uint8_t>(i >> 8),
          static_cast<std::uint8_t>(i),
          1};
}

// The traffic module of a daemon with `devices` devices (10.0.x.y), its data under a scratch
// directory removed at the end, a manual clock, and the kernel's counters in `kernel`.
struct TrafficModuleFixture {
  std::filesystem::path dir = scratch_dir();
  std::shared_ptr<test::ManualClock> clock;
  TrafficContext context;
  TrafficSnapshot kernel;
  TrafficCycleIo io;
  TrafficCycleState state;

  TrafficModuleFixture(int devices, std::int64_t start_ms, std::uint32_t flush_interval,
                       std::string export_url = {})
      : clock(std::make_shared<test::ManualClock>(start_ms)) {
    Config options;
    options.common.data_dir = dir.string();
    options.traffic.enable_traffic = true;
    options.traffic.traffic_flush_interval = flush_interval;
    options.traffic.traffic_export_url = std::move(export_url);
    auto bindings = std::make_shared<HostnameBindings>();
    auto manager = new_device_manager("lan0", InterfaceInfo{}, {}, bindings, false);
    for (int i = 0; i < devices; ++i) {
      Device& d = manager->devices.value[mac_of(i)];
      d.mac = mac_of(i);
      d.current_ipv4 =
          Ipv4Address{10, 0, static_cast<std::uint8_t>(i >> 8), static_cast<std::uint8_t>(i)};
      kernel[mac_of(i)] = TrafficCounters{};
    }
    context = make_traffic_context(options, bindings, manager, nullptr, clock);
    io.read_snapshot = [this]() -> Result<TrafficSnapshot> { return kernel; };
    io.read_neighbors = []() -> Result<std::vector<NeighborDevice>> { return {}; };
    io.clock = clock.get();
  }
  ~TrafficModuleFixture() { std::filesystem::remove_all(dir); }
  TrafficModuleFixture(const TrafficModuleFixture&) = delete;
  TrafficModuleFixture& operator=(const TrafficModuleFixture&) = delete;
};

}  // namespace mp::bench

// The device list of 1,022 devices, each with a day of hourly records and an hour in progress:
// a window query (summed from the rings and the accumulators) against the live list of the same
// devices, measured in the same run. The live list is the floor: the window adds the sums only.
//   bench_device_list_bench [--benchmark_filter=...]

#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "device/device_manager.hpp"
#include "device/hostname_bindings.hpp"
#include "modules/traffic/api/traffic_devices.hpp"
#include "modules/traffic/stores/long_term_store.hpp"
#include "utils/log.hpp"

namespace {

constexpr std::uint64_t kBenchHourMs = 3'600'000;
constexpr unsigned kBenchDevices = 1022;
constexpr unsigned kBenchHours = 24;

// Floors the current time to the start of its hour: for example, 7,250,000 ms gives 7,250,000 /
// 3,600,000 = 2, and 2 × 3,600,000 = 7,200,000.
std::uint64_t bench_hour_start() {
  const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  return static_cast<std::uint64_t>(now) / kBenchHourMs * kBenchHourMs;
}

struct BenchLan {
  mp::TrafficContext traffic;

  // Each device gets an entry in four places: the device map, a hostname binding, a ring of 24
  // closed hours and an accumulator for the hour in progress.
  BenchLan() {
    auto bindings = std::make_shared<mp::HostnameBindings>();
    mp::InterfaceInfo interface_info;
    interface_info.ipv4 = {10, 0, 0, 1};
    auto manager = mp::new_device_manager("br-lan", interface_info, {}, bindings, false);
    auto store = std::make_shared<mp::LongTermStore>(std::filesystem::path("/nonexistent"), 0, 600);
    const std::uint64_t hour = bench_hour_start();
    for (unsigned i = 0; i < kBenchDevices; ++i) {
      mp::Device device;
      // The index is split over the last two MAC bytes, so every device gets a distinct key. For
      // example, i = 1021 gives 3 and 253.
      device.mac = {0x02, 0, 0, 0, static_cast<std::uint8_t>(i >> 8), static_cast<std::uint8_t>(i)};
      device.current_ipv4 = mp::Ipv4Address{10, 0, static_cast<std::uint8_t>((i + 2) >> 8),
                                            static_cast<std::uint8_t>(i + 2)};
      device.bytes.wan_rx = 1'000'000ull * (i + 1);
      manager->devices.value[device.mac] = device;
      bindings->names[device.mac] = "device-" + std::to_string(i);
      auto& ring = store->rings.value[device.mac];
      for (std::uint64_t h = 1; h <= kBenchHours; ++h) {
        mp::HourlyRecord record;
        // Record h starts h hours before the current hour and ends 1 ms before the next one. For h
        // = 1, it ends 1 ms before the current hour begins.
        record.ts_start_ms = hour - h * kBenchHourMs;
        record.ts_end_ms = record.ts_start_ms + kBenchHourMs - 1;
        record.wan_rx_bytes = 1000 * h;
        record.lan_tx_bytes = h;
        mp::insert_hourly_record(ring, record);
      }
      mp::DeviceStatsAccumulator accumulator;
      accumulator.bytes.wan_rx = 5000 + i;
      store->accumulators.value[device.mac] = accumulator;
    }
    traffic.device_manager = manager;
    traffic.hostname_bindings = bindings;
    traffic.long_term_store = store;
  }
};

const BenchLan& bench_lan() {
  // The static local is built once, on the first call, and shared by both benchmarks, so the setup
  // for 1,022 devices stays out of the timings.
  static const BenchLan lan;
  return lan;
}

void BM_LiveDeviceList(benchmark::State& state) {
  const auto& lan = bench_lan();
  const mp::HttpRequest request{"GET", "/api/traffic/devices", {}, ""};
  for (auto _ : state) {
    // DoNotOptimize keeps the handler's reply from being discarded as unused.
    benchmark::DoNotOptimize(mp::handle_get_traffic_devices(request, lan.traffic));
  }
}
BENCHMARK(BM_LiveDeviceList)->Unit(benchmark::kMillisecond);

void BM_WindowDeviceListDayAndCurrentHour(benchmark::State& state) {
  const auto& lan = bench_lan();
  const std::uint64_t hour = bench_hour_start();
  const mp::HttpRequest request{"GET",
                                "/api/traffic/devices",
                                {{"start_ms", std::to_string(hour - kBenchHours * kBenchHourMs)},
                                 {"end_ms", std::to_string(hour + kBenchHourMs)}},
                                ""};
  for (auto _ : state) {
    benchmark::DoNotOptimize(mp::handle_get_traffic_devices(request, lan.traffic));
  }
}
BENCHMARK(BM_WindowDeviceListDayAndCurrentHour)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

// The cost of DELETE /api/traffic/devices on a busy network late in an hour: 1,000 devices at
// minute 58, the last checkpoint on disk holding every device's hour (about 250 MB), each device
// with a ring file of a week. Each round removes another device through the route's own handler.
// Per removal: the time column is wall time (with the waits for the disk), "cpu_ms" the removing
// thread's own work, "bytes_written" what the process handed to write() (/proc/self/io wchar).
// The floor is one small settings file replaced atomically (two flushes to disk), run in the same
// process.

#include <time.h>

#include <benchmark/benchmark.h>

#include <cstdint>
#include <fstream>
#include <string>

#include <fmt/format.h>

#include "modules/traffic/api/device_removal.hpp"
#include "modules/traffic/files/accumulator_file.hpp"
#include "modules/traffic/files/ring_file.hpp"
#include "modules/traffic/stores/device_stats.hpp"
#include "modules/traffic/stores/long_term_store.hpp"
#include "ratio_report.hpp"
#include "traffic_bench_fixture.hpp"
#include "utils/atomic_file.hpp"
#include "utils/log.hpp"

namespace {

using mp::bench::mac_of;

constexpr int kDevices = 1000;
// 2025-12-10 12:58:00 UTC: 3,480 seconds into the hour.
constexpr std::uint64_t kHourStart = 1'765'368'000'000;
constexpr std::uint64_t kSecondsIntoHour = 3480;

// The bytes this process has passed to write() so far.
std::uint64_t bytes_written() {
  std::ifstream io("/proc/self/io");
  std::string key;
  std::uint64_t value = 0;
  while (io >> key >> value) {
    if (key == "wchar:") return value;
  }
  return 0;
}

double thread_cpu_ms() {
  timespec t{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

// One device's hour at minute 58: a rate sample per second and direction.
mp::DeviceStatsAccumulator late_hour() {
  auto acc = mp::new_device_stats_accumulator(kHourStart);
  mp::DeviceTraffic d;
  for (std::uint64_t s = 0; s < kSecondsIntoHour; ++s) {
    d.rates.wan_rx = (s * 7919) % 100'000;
    d.rates.wan_tx = (s * 104'729) % 50'000;
    d.rates.lan_rx = s;
    d.rates.lan_tx = kSecondsIntoHour - s;
    d.bytes.wan_rx += d.rates.wan_rx;
    d.bytes.lan_tx += d.rates.lan_tx;
    mp::update_device_stats_accumulator(acc, kHourStart + s * 1000, d);
  }
  return acc;
}

// A week of closed hours.
mp::LongTermRing week_ring() {
  mp::LongTermRing ring;
  ring.capacity = mp::kLongTermCapacity;
  for (std::uint64_t h = 0; h < 168; ++h) {
    mp::HourlyRecord r;
    r.ts_start_ms = kHourStart - (168 - h) * 3'600'000;
    r.ts_end_ms = r.ts_start_ms + 3'600'000;
    r.wan_rx_bytes = h;
    mp::insert_hourly_record(ring, r);
  }
  return ring;
}

void BM_DeleteOneOfThousandDevicesLateInTheHour(benchmark::State& state) {
  mp::bench::TrafficModuleFixture world(
      kDevices, static_cast<std::int64_t>(kHourStart + kSecondsIntoHour * 1000), 600);
  auto& store = *world.context.long_term_store;
  {
    const auto hour = late_hour();
    const auto ring = week_ring();
    std::lock_guard lock(store.accumulators.mutex);
    for (int i = 0; i < kDevices; ++i) {
      store.accumulators.value[mac_of(i)] = hour;
      if (!mp::write_ring_file(store.dir(), mac_of(i), ring)) std::abort();
    }
  }
  if (!mp::save_accumulators(store)) std::abort();
  std::error_code ec;
  const auto checkpoint_bytes =
      std::filesystem::file_size(store.dir() / mp::kAccumulatorFileName, ec);

  int next = 0;
  std::uint64_t written = 0;
  double cpu = 0;
  for (auto _ : state) {
    mp::HttpRequest request;
    request.method = "DELETE";
    request.path = "/api/traffic/devices";
    request.body = fmt::format(R"({{"mac":"{}"}})", mp::format_mac(mac_of(next++)));
    const auto written_before = bytes_written();
    const auto cpu_before = thread_cpu_ms();
    const auto reply = mp::handle_delete_traffic_device(request, world.context);
    cpu += thread_cpu_ms() - cpu_before;
    written += bytes_written() - written_before;
    if (!reply || reply->status_code != 200) state.SkipWithError("removal failed");
  }
  const auto rounds = static_cast<double>(state.iterations());
  state.counters["bytes_written"] = static_cast<double>(written) / rounds;
  state.counters["cpu_ms"] = cpu / rounds;
  state.counters["checkpoint_MB"] = static_cast<double>(checkpoint_bytes) / 1e6;
}
BENCHMARK(BM_DeleteOneOfThousandDevicesLateInTheHour)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(20)
    ->UseRealTime();

void BM_FloorReplaceSmallSettingsFile(benchmark::State& state) {
  const auto dir = mp::bench::scratch_dir();
  for (auto _ : state) {
    if (!mp::replace_file_atomically(dir / "rate_limit_policy.txt", "false\n0 0\n\n")) {
      state.SkipWithError("write failed");
    }
  }
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_FloorReplaceSmallSettingsFile)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(20)
    ->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  mp::logging::install(spdlog::level::warn);
  return bench::run_with_ratios(
      argc, argv,
      {{"BM_DeleteOneOfThousandDevicesLateInTheHour", "BM_FloorReplaceSmallSettingsFile"}});
}

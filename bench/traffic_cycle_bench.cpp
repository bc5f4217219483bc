// Cost of one traffic cycle by device count: the walk over a kernel hash map shaped like
// WEMB_TRAFFIC (6-byte keys, 32-byte values, 1024 entries) and the cycle's processing of
// that reading (deltas, totals, rates, real-time samples, accumulator ticks, export list). The
// baseline, measured in the same run, is a cycle over the same devices that finds no traffic
// map and stops at once. Ticks stay inside one hour and one checkpoint period, so no file is
// written: the disk work of the hour close is measured in traffic_stores_bench. The map part
// needs root (it creates a map); without root it is skipped with a message.

#include <malloc.h>
#include <unistd.h>

#include <benchmark/benchmark.h>
#include <bpf/bpf.h>

#include <stdlib.h>
#include <filesystem>
#include <optional>

#include "device/device_manager.hpp"
#include "device/hostname_bindings.hpp"
#include "ebpf/dataplane_records.hpp"
#include "ebpf/map_view.hpp"
#include "modules/traffic/cycle/snapshot_reader.hpp"
#include "modules/traffic/cycle/traffic_cycle.hpp"
#include "modules/traffic/stores/long_term_store.hpp"
#include "modules/traffic/stores/realtime_store.hpp"
#include "modules/traffic/traffic_context.hpp"
#include "ratio_report.hpp"
#include "support/manual_clock.hpp"
#include "traffic_bench_fixture.hpp"
#include "utils/log.hpp"
#include "utils/owned_fd.hpp"

namespace {

constexpr std::int64_t kStart = 1'765'706'400'000 + 60'000;  // just after an hour boundary

using mp::bench::mac_of;

struct Module : mp::bench::TrafficModuleFixture {
  explicit Module(int devices)
      : TrafficModuleFixture(devices, kStart, 3600, "http://127.0.0.1:9/") {}

  void tick() {
    for (auto& [mac, counters] : kernel) {
      counters.wan_rx_bytes += 1'500;
      counters.lan_tx_bytes += 64;
    }
    clock->advance(1'000);
    benchmark::DoNotOptimize(mp::run_traffic_cycle(context, io, state));
  }
};

// Runs the cycle once per iteration, `warm_ticks` untimed ticks first.
void run_cycles(benchmark::State& state, int warm_ticks) {
  mp::logging::install(spdlog::level::err);
  Module module(static_cast<int>(state.range(0)));
  for (int i = 0; i < warm_ticks; ++i) module.tick();
  int ticks = warm_ticks;
  for (auto _ : state) {
    // Stay inside the hour: a new module every 3000 ticks would cost more than it shows.
    if (++ticks == 3000) {
      state.PauseTiming();
      module.clock->set(kStart);
      module.state = {};
      module.context.long_term_store->accumulators.replace({});
      ticks = 0;
      state.ResumeTiming();
    }
    module.tick();
  }
  state.SetComplexityN(state.range(0));
}

// From the daemon's start: the first ticks also grow every device's real-time ring.
void BM_TrafficCycle(benchmark::State& state) {
  run_cycles(state, 0);
}
BENCHMARK(BM_TrafficCycle)->Arg(1)->Arg(100)->Arg(1000)->Complexity();

// Once the default real-time window (600 s) has filled: the cycle for the rest of the run.
void BM_TrafficCycleWindowFull(benchmark::State& state) {
  run_cycles(state, 600);
}
BENCHMARK(BM_TrafficCycleWindowFull)->Arg(1)->Arg(100)->Arg(1000)->Complexity();

void BM_CycleWithoutTrafficMap(benchmark::State& state) {
  mp::logging::install(spdlog::level::off);
  Module module(static_cast<int>(state.range(0)));
  module.io.read_snapshot = nullptr;
  for (auto _ : state) module.tick();
}
BENCHMARK(BM_CycleWithoutTrafficMap)->Arg(1)->Arg(100)->Arg(1000);

// A kernel hash map shaped like WEMB_TRAFFIC holding `devices` entries.
std::optional<mp::OwnedFd> counter_map(benchmark::State& state, std::int64_t devices) {
  if (::geteuid() != 0) {
    state.SkipWithError("creating a kernel map needs root");
    return std::nullopt;
  }
  LIBBPF_OPTS(bpf_map_create_opts, opts);
  mp::OwnedFd fd(bpf_map_create(BPF_MAP_TYPE_HASH, "bench_traffic", sizeof(MacKey),
                                sizeof(TrafficCounters), 1024, &opts));
  if (!fd.valid()) {
    state.SkipWithError("bpf_map_create failed");
    return std::nullopt;
  }
  const mp::MapView<MacKey, TrafficCounters> map(fd.get(), "bench_traffic", 1024);
  for (int i = 0; i < devices; ++i) {
    MacKey key{};
    const auto mac = mac_of(i);
    std::copy(mac.begin(), mac.end(), key.addr);
    (void)map.update(key, TrafficCounters{1, 2, 3, 4});
  }
  return fd;
}

// The reading the cycle does: batch lookups over the whole map.
void BM_TrafficMapRead(benchmark::State& state) {
  auto fd = counter_map(state, state.range(0));
  if (!fd) return;
  const mp::MapView<MacKey, TrafficCounters> map(fd->get(), "bench_traffic", 1024);
  for (auto _ : state) benchmark::DoNotOptimize(mp::read_counter_map(map));
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_TrafficMapRead)->Arg(1)->Arg(100)->Arg(1000)->Complexity();

// Baseline: the same map walked key by key (two kernel calls per entry).
void BM_TrafficMapReadKeyByKey(benchmark::State& state) {
  auto fd = counter_map(state, state.range(0));
  if (!fd) return;
  const mp::MapView<MacKey, TrafficCounters> map(fd->get(), "bench_traffic", 1024);
  for (auto _ : state) benchmark::DoNotOptimize(mp::unicast_snapshot(*map.entries()));
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_TrafficMapReadKeyByKey)->Arg(1)->Arg(100)->Arg(1000)->Complexity();

// Heap in use: small chunks plus the ones malloc maps on their own (large vectors).
std::size_t heap_in_use() {
  const auto info = mallinfo2();
  return info.uordblks + info.hblkhd;
}

// The heap the traffic stores hold for N devices after the last tick of a full hour with the
// default real-time window (600 s): the real-time rings, the device table and the hour's
// accumulators with their 3,599 samples per rate. The floor is what the records themselves
// need: 600 real-time samples and 4 x 3,599 rate samples per device; "x_records" is the ratio.
void BM_MemoryAfterAnHour(benchmark::State& state) {
  mp::logging::install(spdlog::level::err);
  const auto devices = static_cast<int>(state.range(0));
  constexpr int kTicks = 3599;
  for (auto _ : state) {
    const std::size_t before = heap_in_use();
    {
      Module module(devices);
      // The first tick lands on the hour boundary, so all 3,599 stay within one hour.
      module.clock->set(kStart - 60'000 - 1'000);
      for (int i = 0; i < kTicks; ++i) module.tick();
      const auto held = static_cast<double>(heap_in_use() - before);
      const double records = static_cast<double>(devices) * (600.0 * sizeof(mp::RealtimeSample) +
                                                             4.0 * kTicks * sizeof(std::uint64_t));
      state.counters["MiB"] = held / (1024.0 * 1024.0);
      state.counters["KiB_per_device"] = held / 1024.0 / devices;
      state.counters["x_records"] = held / records;
    }
  }
}
BENCHMARK(BM_MemoryAfterAnHour)->Arg(1000)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
  return bench::run_with_ratios(argc, argv,
                                {{"BM_TrafficCycle", "BM_TrafficMapRead"},
                                 {"BM_TrafficCycleWindowFull", "BM_TrafficMapRead"},
                                 {"BM_TrafficMapReadKeyByKey", "BM_TrafficMapRead"}});
}

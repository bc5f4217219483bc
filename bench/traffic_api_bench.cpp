// Costs of the traffic history endpoints, called as the router calls them (query parsing, store
// reads, the reply text), with 100 and 1,000 devices: GET /api/traffic/metrics over the 600 s
// window of all devices, GET /api/traffic/usage/ranking and /api/traffic/usage/increments over
// a day and over the whole stored history. Each figure stands beside its floor, measured in the
// same run and printed as a ratio after the table: merely copying the samples the request reads
// (those inside its window, of the devices it covers) in one pass, under the locks the handler
// takes. The copy goes device by device into one scratch buffer reserved once: a handler must
// read every one of those samples but never writes a copy of them all (1,000 devices' 600 s
// window is 72 MB), so the floor costs what reading them costs and no handler can beat it. The
// ratio is what a handler adds to reading its data.
//
//   build/bench/bench_traffic_api_bench --benchmark_min_time=0.5
//
// History per device: 720 hours (30 days) of closed hours and a full hour in progress (3,600
// samples per rate). A full year (8,760 hours) per device is measured for 100 devices only, to
// keep the run within a few GiB.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "device/device_manager.hpp"
#include "device/hostname_bindings.hpp"
#include "modules/traffic/api/traffic_metrics.hpp"
#include "modules/traffic/api/usage_increments.hpp"
#include "modules/traffic/api/usage_ranking.hpp"
#include "modules/traffic/stores/long_term_store.hpp"
#include "modules/traffic/stores/realtime_store.hpp"
#include "modules/traffic/traffic_context.hpp"
#include "ratio_report.hpp"
#include "support/manual_clock.hpp"
#include "traffic_bench_fixture.hpp"
#include "utils/log.hpp"

namespace {

using mp::bench::mac_of;

constexpr std::uint64_t kHour = 3'600'000;
constexpr std::uint64_t kDay = 24 * kHour;
constexpr std::uint64_t kNow = 1'765'706'400'000 + 30 * 60'000;  // half past an hour
constexpr std::uint64_t kHourStart = kNow - kNow % kHour;

struct World {
  std::shared_ptr<mp::TrafficContext> traffic;

  World(std::uint32_t devices, std::uint32_t hours) {
    mp::Config options;
    options.common.data_dir = "/nonexistent";
    options.traffic.traffic_realtime_window = 600;
    auto bindings = std::make_shared<mp::HostnameBindings>();
    auto manager = mp::new_device_manager("br-bench", {}, {}, bindings, false);
    traffic = std::make_shared<mp::TrafficContext>(mp::make_traffic_context(
        options, bindings, manager, nullptr,
        std::make_shared<mp::test::ManualClock>(static_cast<std::int64_t>(kNow))));
    auto& store = *traffic->long_term_store;
    for (std::uint32_t d = 0; d < devices; ++d) {
      const auto mac = mac_of(d);
      mp::Device device;
      device.mac = mac;
      device.current_ipv4 =
          mp::Ipv4Address{10, static_cast<std::uint8_t>(d >> 8), static_cast<std::uint8_t>(d), 1};
      manager->devices.value[mac] = device;

      auto& ring = store.rings.value[mac];
      ring.capacity = mp::kLongTermCapacity;
      for (std::uint64_t h = 1; h <= hours; ++h) {
        mp::HourlyRecord r;
        r.ts_start_ms = kHourStart - h * kHour;
        r.ts_end_ms = r.ts_start_ms + kHour;
        r.wan_rx_rate = {h, 2 * h, h / 2, h, h, h};
        r.wan_rx_bytes = h * 1000 + d;
        r.lan_tx_bytes = h;
        mp::insert_hourly_record(ring, r);
      }
      auto acc = mp::new_device_stats_accumulator(kHourStart);
      mp::DeviceTraffic t;
      for (std::uint64_t s = 0; s < 3600; ++s) {
        t.rates = {.lan_rx = s,
                   .lan_tx = s % 7,
                   .wan_rx = (s * 7919) % 100'000,
                   .wan_tx = (s * 104'729) % 50'000};
        t.bytes = mp::saturating_add(t.bytes, t.rates);
        mp::update_device_stats_accumulator(acc, kHourStart + s * 1000, t);
      }
      store.accumulators.value[mac] = std::move(acc);
    }
    for (std::uint64_t s = 0; s < 600; ++s) {
      std::vector<std::pair<mp::MacAddress, mp::DeviceTraffic>> tick;
      tick.reserve(devices);
      for (std::uint32_t d = 0; d < devices; ++d) {
        mp::DeviceTraffic t;
        t.rates = {.lan_rx = s, .lan_tx = d, .wan_rx = s * d, .wan_tx = 1};
        tick.emplace_back(mac_of(d), t);
      }
      traffic->realtime_store->record_samples(kNow - 600'000 + s * 1000, tick);
    }
  }
};

World& world(std::uint32_t devices, std::uint32_t hours) {
  static std::map<std::pair<std::uint32_t, std::uint32_t>, std::unique_ptr<World>> worlds;
  auto& slot = worlds[{devices, hours}];
  if (!slot) slot = std::make_unique<World>(devices, hours);
  return *slot;
}

mp::HttpRequest get(std::string path, std::map<std::string, std::string> query = {}) {
  return mp::HttpRequest{"GET", std::move(path), std::move(query), std::nullopt};
}

std::map<std::string, std::string> window(std::uint64_t span) {
  return {{"start_ms", std::to_string(kNow - span)},
          {"end_ms", std::to_string(kNow)},
          {"network_type", "all"}};
}

void set_counters(benchmark::State& state, std::size_t bytes) {
  state.counters["reply_bytes"] = static_cast<double>(bytes);
}

// --- GET /api/traffic/metrics, all devices ----------------------------------------------------

void BM_MetricsAllDevices(benchmark::State& state) {
  auto& w = world(state.range(0), 720);
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto reply = mp::handle_get_traffic_metrics(get("/api/traffic/metrics"), *w.traffic);
    bytes = reply->body.size();
    benchmark::DoNotOptimize(reply);
  }
  set_counters(state, bytes);
}

// Every device's samples of the 600 s window, copied out under the real-time store's lock.
void BM_MetricsFloor(benchmark::State& state) {
  auto& w = world(state.range(0), 720);
  const std::uint64_t start = kNow - 600'000;
  std::vector<mp::RealtimeSample> scratch(600);  // a ring holds at most its window
  std::size_t copied = 0;
  for (auto _ : state) {
    copied = 0;
    w.traffic->realtime_store->with_rings([&](const auto& rings) {
      for (const auto& [mac, ring] : rings) {
        std::size_t n = 0;
        ring.for_each_written([&](const mp::RealtimeSample& s) {
          if (s.ts_ms >= start && s.ts_ms < kNow) scratch[n++] = s;
        });
        copied += n;
        benchmark::DoNotOptimize(scratch.data());
        benchmark::ClobberMemory();
      }
    });
  }
  state.counters["samples"] = static_cast<double>(copied);
}

// --- ranking and increments over a day and over all stored hours ------------------------------

void BM_UsageRanking(benchmark::State& state) {
  auto& w = world(state.range(0), state.range(1));
  const auto query = window(state.range(2) * kHour);
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto reply = mp::handle_get_usage_ranking(get("/api/traffic/usage/ranking", query), *w.traffic);
    bytes = reply->body.size();
    benchmark::DoNotOptimize(reply);
  }
  set_counters(state, bytes);
}

// What the ranking reads: the byte counts of every closed hour in the window (found by walking
// each ring, as any reader of the rings must) and of every device's hour in progress.
void BM_UsageRankingFloor(benchmark::State& state) {
  auto& w = world(state.range(0), state.range(1));
  const std::uint64_t start = kNow - state.range(2) * kHour;
  auto& store = *w.traffic->long_term_store;
  std::vector<mp::LanWanCounters> scratch(mp::kLongTermCapacity);  // a ring's most slots
  std::size_t copied = 0;
  for (auto _ : state) {
    copied = 0;
    {
      std::lock_guard lock(store.rings.mutex);
      for (const auto& [mac, ring] : store.rings.value) {
        std::size_t n = 0;
        for (const auto& [key, r] : ring.slots) {
          if (r.ts_start_ms >= start && r.ts_start_ms < kNow) {
            scratch[n++] = {.lan_rx = r.lan_rx_bytes,
                            .lan_tx = r.lan_tx_bytes,
                            .wan_rx = r.wan_rx_bytes,
                            .wan_tx = r.wan_tx_bytes};
          }
        }
        copied += n;
        benchmark::DoNotOptimize(scratch.data());
        benchmark::ClobberMemory();
      }
    }
    {
      std::lock_guard lock(store.accumulators.mutex);
      for (const auto& [mac, acc] : store.accumulators.value) {
        scratch[0] = acc.bytes_start;
        scratch[1] = acc.bytes;
        benchmark::DoNotOptimize(scratch.data());
        benchmark::ClobberMemory();
      }
    }
  }
  state.counters["records"] = static_cast<double>(copied);
}

void BM_UsageIncrements(benchmark::State& state) {
  auto& w = world(state.range(0), state.range(1));
  auto query = window(state.range(2) * kHour);
  if (state.range(3) == 1) query["aggregation"] = "daily";
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto reply =
        mp::handle_get_usage_increments(get("/api/traffic/usage/increments", query), *w.traffic);
    bytes = reply->body.size();
    benchmark::DoNotOptimize(reply);
  }
  set_counters(state, bytes);
}

// What the increments read: every closed hour in the window, whole, and the four rate samples of
// every device's hour in progress (the window reaches into it), each under its store's lock.
// Hourly and daily read the same; the last argument only pairs the floor with both.
void BM_UsageIncrementsFloor(benchmark::State& state) {
  auto& w = world(state.range(0), state.range(1));
  const std::uint64_t start = kNow - state.range(2) * kHour;
  auto& store = *w.traffic->long_term_store;
  std::vector<mp::HourlyRecord> records(mp::kLongTermCapacity);  // a ring's most slots
  std::vector<std::uint64_t> samples(4 * 3600);                  // four full hours of samples
  std::size_t copied_records = 0;
  std::size_t copied_samples = 0;
  for (auto _ : state) {
    copied_records = copied_samples = 0;
    {
      std::lock_guard lock(store.rings.mutex);
      for (const auto& [mac, ring] : store.rings.value) {
        std::size_t n = 0;
        for (const auto& [key, record] : ring.slots) {
          if (record.ts_start_ms >= start && record.ts_start_ms < kNow) records[n++] = record;
        }
        copied_records += n;
        benchmark::DoNotOptimize(records.data());
        benchmark::ClobberMemory();
      }
    }
    std::vector<mp::MacAddress> macs;
    {
      std::lock_guard lock(store.accumulators.mutex);
      for (const auto& [mac, acc] : store.accumulators.value) macs.push_back(mac);
    }
    // One accumulator at a time under the lock, as the handler copies them.
    for (const auto& mac : macs) {
      std::lock_guard lock(store.accumulators.mutex);
      const auto& acc = store.accumulators.value.at(mac);
      auto at = samples.begin();
      for (const auto* stats :
           {&acc.wan_rx_rate, &acc.wan_tx_rate, &acc.lan_rx_rate, &acc.lan_tx_rate}) {
        at = std::copy(stats->samples.begin(), stats->samples.end(), at);
      }
      copied_samples += static_cast<std::size_t>(at - samples.begin());
      benchmark::DoNotOptimize(samples.data());
      benchmark::ClobberMemory();
    }
  }
  state.counters["records"] = static_cast<double>(copied_records);
  state.counters["samples"] = static_cast<double>(copied_samples);
}

// devices, stored hours per device, window in hours (24 = a day), daily (increments only)
void history_args(benchmark::internal::Benchmark* b, bool with_daily) {
  for (const auto& [devices, hours] :
       std::vector<std::pair<int, int>>{{100, 720}, {1000, 720}, {100, 8760}}) {
    for (int span : {24, hours}) {
      b->Args({devices, hours, span, 0});
      if (with_daily) b->Args({devices, hours, span, 1});
    }
  }
}

BENCHMARK(BM_MetricsAllDevices)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MetricsFloor)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_UsageRanking)
    ->Apply([](auto* b) { history_args(b, false); }) -> Unit(benchmark::kMicrosecond);
BENCHMARK(BM_UsageRankingFloor)
    ->Apply([](auto* b) { history_args(b, false); }) -> Unit(benchmark::kMicrosecond);
BENCHMARK(BM_UsageIncrements)
    ->Apply([](auto* b) { history_args(b, true); }) -> Unit(benchmark::kMicrosecond);
BENCHMARK(BM_UsageIncrementsFloor)
    ->Apply([](auto* b) { history_args(b, true); }) -> Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  mp::logging::install(spdlog::level::warn);
  return bench::run_with_ratios(argc, argv,
                                {{"BM_MetricsAllDevices", "BM_MetricsFloor"},
                                 {"BM_UsageRanking", "BM_UsageRankingFloor"},
                                 {"BM_UsageIncrements", "BM_UsageIncrementsFloor"}});
}

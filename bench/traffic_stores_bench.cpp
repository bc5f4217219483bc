// Costs of the traffic history stores: the hour close of one device (statistics, ring insert and
// the one-slot file update), a whole flush of 1,000 devices with full rings, and the memory one
// device holds. File figures are given beside a baseline measured in the same run: a plain
// atomic replacement of a file of the same size.

#include <malloc.h>

#include <benchmark/benchmark.h>

#include <stdlib.h>
#include <filesystem>
#include <vector>

#include "modules/traffic/files/accumulator_file.hpp"
#include "modules/traffic/files/ring_file.hpp"
#include "modules/traffic/stores/device_stats.hpp"
#include "modules/traffic/stores/long_term_store.hpp"
#include "modules/traffic/stores/realtime_store.hpp"
#include "ratio_report.hpp"
#include "runtime/blocking.hpp"
#include "support/accumulator_json_tree.hpp"
#include "traffic_bench_fixture.hpp"
#include "utils/atomic_file.hpp"
#include "utils/log.hpp"

namespace {

using mp::bench::mac_of;
using mp::bench::scratch_dir;

mp::HourlyRecord record_for(std::uint64_t hour) {
  mp::HourlyRecord r;
  r.ts_start_ms = hour * 3'600'000 - 3'600'000;
  r.ts_end_ms = hour * 3'600'000;
  r.wan_rx_bytes = hour;
  return r;
}

mp::LongTermRing full_ring() {
  mp::LongTermRing ring;
  ring.capacity = mp::kLongTermCapacity;
  for (std::uint64_t hour = 480'000; hour < 480'000 + mp::kLongTermCapacity; ++hour) {
    mp::insert_hourly_record(ring, record_for(hour));
  }
  return ring;
}

mp::DeviceStatsAccumulator full_hour() {
  auto acc = mp::new_device_stats_accumulator(1);
  mp::DeviceTraffic d;
  for (std::uint64_t s = 0; s < 3600; ++s) {
    d.rates.wan_rx = (s * 7919) % 100'000;
    d.rates.wan_tx = (s * 104'729) % 50'000;
    d.rates.lan_rx = s;
    d.rates.lan_tx = 3600 - s;
    d.bytes.wan_rx += d.rates.wan_rx;
    mp::update_device_stats_accumulator(acc, 1 + s * 1000, d);
  }
  return acc;
}

// Baseline: one atomic replacement of a full ring's bytes.
void BM_BaselineReplaceFullRingBytes(benchmark::State& state) {
  const auto dir = scratch_dir();
  const auto bytes = mp::encode_ring_file(mp::kLongTermCapacity, full_ring().slots);
  for (auto _ : state) {
    auto done = mp::replace_file_atomically(dir / "baseline.ring", bytes);
    if (!done) state.SkipWithError("write failed");
  }
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_BaselineReplaceFullRingBytes)->Unit(benchmark::kMillisecond);

// The hour close of one device whose ring and file are full: finalize 4 x 3600 samples, build
// the record, insert it and persist its slot (read the 2.3 MB file, rewrite it).
void BM_HourCloseFullRing(benchmark::State& state) {
  const auto dir = scratch_dir();
  mp::LongTermStore store(dir, mp::kLongTermCapacity, 60);
  const auto mac = mac_of(1);
  {
    std::lock_guard lock(store.rings.mutex);
    store.rings.value[mac] = full_ring();
    if (!mp::write_ring_file(dir, mac, store.rings.value[mac])) std::abort();
  }
  const auto hour_template = full_hour();
  std::uint64_t hour = 490'000;
  for (auto _ : state) {
    state.PauseTiming();
    auto acc = hour_template;
    acc.ts_end_ms = ++hour * 3'600'000;
    state.ResumeTiming();
    const auto record = mp::close_accumulator_hour(acc);
    if (!mp::persist_closed_hours(store, {mp::place_closed_hour(store, mac, record)})) {
      state.SkipWithError("persist failed");
    }
  }
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_HourCloseFullRing)->Unit(benchmark::kMillisecond);

// The snapshot part alone, as the statistics cost without any disk work.
void BM_HourCloseStatisticsOnly(benchmark::State& state) {
  const auto hour_template = full_hour();
  for (auto _ : state) {
    state.PauseTiming();
    auto acc = hour_template;
    state.ResumeTiming();
    benchmark::DoNotOptimize(mp::close_accumulator_hour(acc));
  }
}
BENCHMARK(BM_HourCloseStatisticsOnly)->Unit(benchmark::kMicrosecond);

// flush_traffic_storage with 1,000 devices, every ring full and dirty (2.3 GB of ring files),
// by the flushing thread alone (0) or with that many helpers on a pool of four threads.
void BM_FlushThousandFullRings(benchmark::State& state) {
  const auto dir = scratch_dir();
  mp::LongTermStore store(dir, mp::kLongTermCapacity, 60);
  auto pool = std::make_shared<mp::BlockingPool>(4);
  store.share_ring_writers(pool, static_cast<std::size_t>(state.range(0)));
  const auto ring = full_ring();
  {
    std::lock_guard lock(store.rings.mutex);
    for (std::uint32_t i = 0; i < 1000; ++i) store.rings.value[mac_of(i)] = ring;
  }
  {
    std::lock_guard lock(store.accumulators.mutex);
    for (std::uint32_t i = 0; i < 1000; ++i) store.accumulators.value[mac_of(i)] = full_hour();
  }
  for (auto _ : state) {
    state.PauseTiming();
    {
      std::lock_guard lock(store.rings.mutex);
      for (auto& [mac, r] : store.rings.value) r.dirty = true;
    }
    state.ResumeTiming();
    if (!mp::flush_traffic_storage(store)) state.SkipWithError("flush failed");
  }
  pool->drain();
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_FlushThousandFullRings)
    ->Arg(0)
    ->Arg(3)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2)
    ->UseRealTime();

// 1,000 devices, each with the accumulator of a full hour (4 x 3,600 rate samples).
void fill_full_hours(mp::LongTermStore& store) {
  const auto hour = full_hour();
  std::lock_guard lock(store.accumulators.mutex);
  for (std::uint32_t i = 0; i < 1000; ++i) store.accumulators.value[mac_of(i)] = hour;
}

// Floor: the checkpoint's bytes for 1,000 full hours (about 290 MB), built beforehand, written
// with one write() through the same atomic replacement (temporary file, fsync, rename).
void BM_FloorWriteCheckpointBytes(benchmark::State& state) {
  const auto dir = scratch_dir();
  mp::AccumulatorSnapshot snapshot;
  const auto hour = full_hour();
  for (std::uint32_t i = 0; i < 1000; ++i)
    snapshot.accumulators.emplace_back(mp::mac_to_hex(mac_of(i)), hour);
  const auto bytes = mp::encode_accumulator_snapshot(snapshot);
  snapshot = {};
  for (auto _ : state) {
    if (!mp::replace_file_atomically(dir / "accumulator.json", bytes))
      state.SkipWithError("write failed");
  }
  state.counters["MB"] = static_cast<double>(bytes.size()) / 1e6;
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_FloorWriteCheckpointBytes)->Unit(benchmark::kMillisecond)->Iterations(3);

// The same file as the checkpoint was written before it was streamed: the whole snapshot copied,
// a JSON tree built and dumped in its pretty form, then written in one piece.
void BM_SaveThroughJsonTree(benchmark::State& state) {
  const auto dir = scratch_dir();
  mp::LongTermStore store(dir, mp::kLongTermCapacity, 60);
  fill_full_hours(store);
  for (auto _ : state) {
    mp::AccumulatorSnapshot copy{.saved_at_ms = 1, .accumulators = {}};
    {
      std::lock_guard lock(store.accumulators.mutex);
      for (const auto& [mac, acc] : store.accumulators.value)
        copy.accumulators.emplace_back(mp::mac_to_hex(mac), acc);
    }
    const auto bytes = mp::test::accumulator_snapshot_through_json_tree(copy);
    if (!mp::replace_file_atomically(dir / "accumulator.json", bytes))
      state.SkipWithError("write failed");
  }
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_SaveThroughJsonTree)->Unit(benchmark::kMillisecond)->Iterations(1);

// The checkpoint the cycle and the stop write: save_accumulators over the same 1,000 full hours.
void BM_SaveThousandFullHours(benchmark::State& state) {
  const auto dir = scratch_dir();
  mp::LongTermStore store(dir, mp::kLongTermCapacity, 60);
  fill_full_hours(store);
  for (auto _ : state) {
    if (!mp::save_accumulators(store)) state.SkipWithError("save failed");
  }
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_SaveThousandFullHours)->Unit(benchmark::kMillisecond)->Iterations(3);

// A device removal among N devices at the end of their hour, the last checkpoint on disk holding
// every hour: it records the removal in one line beside the checkpoint and removes the ring file,
// so its cost does not grow with N (it rewrote the checkpoint once, about one checkpoint of the
// N - 1 others: compare BM_SaveThousandFullHours). The removed device and its ring file are put
// back between rounds.
void BM_RemoveOneOfDevicesWithFullHours(benchmark::State& state) {
  const auto dir = scratch_dir();
  const auto devices = static_cast<std::uint32_t>(state.range(0));
  mp::LongTermStore store(dir, mp::kLongTermCapacity, 60);
  const auto hour = full_hour();
  {
    std::lock_guard lock(store.accumulators.mutex);
    for (std::uint32_t i = 0; i < devices; ++i) store.accumulators.value[mac_of(i)] = hour;
  }
  if (!mp::save_accumulators(store)) std::abort();
  const auto ring = full_ring();
  for (auto _ : state) {
    state.PauseTiming();
    {
      std::lock_guard lock(store.accumulators.mutex);
      store.accumulators.value[mac_of(0)] = hour;
    }
    if (!mp::write_ring_file(dir, mac_of(0), ring)) state.SkipWithError("ring write failed");
    state.ResumeTiming();
    if (!mp::remove_long_term_device(store, mac_of(0))) state.SkipWithError("removal failed");
  }
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_RemoveOneOfDevicesWithFullHours)
    ->Arg(30)
    ->Arg(1000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

// The stop's storage work with 1,000 full hours and no ring changed since its last write.
void BM_StopFlushThousandFullHours(benchmark::State& state) {
  const auto dir = scratch_dir();
  mp::LongTermStore store(dir, mp::kLongTermCapacity, 60);
  fill_full_hours(store);
  {
    std::lock_guard lock(store.rings.mutex);
    for (std::uint32_t i = 0; i < 1000; ++i) store.rings.value[mac_of(i)] = full_ring();
    for (auto& [mac, ring] : store.rings.value) ring.dirty = false;
  }
  for (auto _ : state) {
    if (!mp::flush_traffic_storage(store)) state.SkipWithError("flush failed");
  }
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_StopFlushThousandFullHours)->Unit(benchmark::kMillisecond)->Iterations(3);

// The stop an hour after start: 1,000 devices with full-hour accumulators and full rings (on
// disk and in memory, as start-up read them), every device having closed one hour into its ring
// file since. The slot writes leave the files whole copies of their rings, so the stop writes
// the checkpoint alone; BM_FlushThousandFullRings is what it wrote when every such ring stayed
// dirty. "rings_rewritten" counts the rings the flush found dirty.
void BM_StopFlushAfterAnHourClose(benchmark::State& state) {
  const auto dir = scratch_dir();
  mp::LongTermStore store(dir, mp::kLongTermCapacity, 60);
  fill_full_hours(store);
  {
    const auto ring = full_ring();
    const auto bytes = mp::encode_ring_file(ring.capacity, ring.slots);
    std::lock_guard lock(store.rings.mutex);
    for (std::uint32_t i = 0; i < 1000; ++i) {
      if (!mp::replace_file_atomically(mp::ring_file_path(dir, mac_of(i)), bytes)) std::abort();
      auto& copy = store.rings.value[mac_of(i)] = ring;
      copy.dirty = false;
    }
  }
  std::vector<mp::ClosedHour> closed;
  for (std::uint32_t i = 0; i < 1000; ++i) {
    closed.push_back(mp::place_closed_hour(store, mac_of(i), record_for(480'000 + 8760)));
  }
  if (!mp::persist_closed_hours(store, closed)) std::abort();
  std::size_t dirty = 0;
  {
    std::lock_guard lock(store.rings.mutex);
    for (const auto& [mac, ring] : store.rings.value) dirty += ring.dirty ? 1 : 0;
  }
  for (auto _ : state) {
    if (!mp::flush_traffic_storage(store)) state.SkipWithError("flush failed");
  }
  state.counters["rings_rewritten"] = static_cast<double>(dirty);
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_StopFlushAfterAnHourClose)->Unit(benchmark::kMillisecond)->Iterations(3);

// An hour's slot writes at 1,000 devices with full rings (one 2.3 MB file rewritten per device),
// by the writing thread alone (0) or with that many helpers on a pool of four threads, as the
// daemon's general lane lends them. BM_FloorThousandRingReplacements is the same number of plain
// atomic replacements of the same bytes, one after another.
void BM_HourSlotWritesThousandFullRings(benchmark::State& state) {
  const auto dir = scratch_dir();
  mp::LongTermStore store(dir, mp::kLongTermCapacity, 60);
  auto pool = std::make_shared<mp::BlockingPool>(4);
  store.share_ring_writers(pool, static_cast<std::size_t>(state.range(0)));
  {
    const auto ring = full_ring();
    const auto bytes = mp::encode_ring_file(ring.capacity, ring.slots);
    std::lock_guard lock(store.rings.mutex);
    for (std::uint32_t i = 0; i < 1000; ++i) {
      if (!mp::replace_file_atomically(mp::ring_file_path(dir, mac_of(i)), bytes)) std::abort();
      store.rings.value[mac_of(i)] = ring;
    }
  }
  std::uint64_t hour = 480'000 + 8760;
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<mp::ClosedHour> closed;
    for (std::uint32_t i = 0; i < 1000; ++i) {
      closed.push_back(mp::place_closed_hour(store, mac_of(i), record_for(hour)));
    }
    ++hour;
    state.ResumeTiming();
    if (!mp::persist_closed_hours(store, closed)) state.SkipWithError("persist failed");
  }
  pool->drain();
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_HourSlotWritesThousandFullRings)
    ->Arg(0)
    ->Arg(3)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2)
    ->UseRealTime();

void BM_FloorThousandRingReplacements(benchmark::State& state) {
  const auto dir = scratch_dir();
  const auto ring = full_ring();
  const auto bytes = mp::encode_ring_file(ring.capacity, ring.slots);
  for (std::uint32_t i = 0; i < 1000; ++i) {
    if (!mp::replace_file_atomically(dir / std::to_string(i), bytes)) std::abort();
  }
  for (auto _ : state) {
    for (std::uint32_t i = 0; i < 1000; ++i) {
      if (!mp::replace_file_atomically(dir / std::to_string(i), bytes)) {
        state.SkipWithError("write failed");
      }
    }
  }
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_FloorThousandRingReplacements)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2)
    ->UseRealTime();

std::size_t heap_in_use() {
  return mallinfo2().uordblks;
}

// Memory one device holds: the real-time ring with the default window (600 s) filled, an
// accumulator at the end of an hour, and a full year of hourly records.
void BM_MemoryPerDevice(benchmark::State& state) {
  constexpr std::uint32_t kDevices = 200;
  for (auto _ : state) {
    const auto before_realtime = heap_in_use();
    auto realtime = std::make_unique<mp::RealtimeStore>(600);
    std::vector<std::pair<mp::MacAddress, mp::DeviceTraffic>> devices;
    for (std::uint32_t i = 0; i < kDevices; ++i)
      devices.emplace_back(mac_of(i), mp::DeviceTraffic{});
    for (std::uint64_t s = 0; s < 600; ++s)
      realtime->record_samples(1'000'000'000 + s * 1000, devices);
    const auto realtime_bytes = heap_in_use() - before_realtime;

    const auto before_acc = heap_in_use();
    auto accumulators = std::make_unique<mp::AccumulatorMap>();
    const auto hour = full_hour();
    for (std::uint32_t i = 0; i < kDevices; ++i) (*accumulators)[mac_of(i)] = hour;
    const auto accumulator_bytes = heap_in_use() - before_acc;

    const auto before_rings = heap_in_use();
    auto rings = std::make_unique<mp::LongTermRingMap>();
    const auto ring = full_ring();
    for (std::uint32_t i = 0; i < kDevices; ++i) (*rings)[mac_of(i)] = ring;
    const auto ring_bytes = heap_in_use() - before_rings;

    state.counters["realtime_window_600_bytes"] = double(realtime_bytes) / kDevices;
    state.counters["accumulator_full_hour_bytes"] = double(accumulator_bytes) / kDevices;
    state.counters["ring_full_year_bytes"] = double(ring_bytes) / kDevices;
  }
}
BENCHMARK(BM_MemoryPerDevice)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  mp::logging::install(spdlog::level::warn);
  return bench::run_with_ratios(
      argc, argv,
      {{"BM_SaveThousandFullHours", "BM_FloorWriteCheckpointBytes"},
       {"BM_SaveThroughJsonTree", "BM_FloorWriteCheckpointBytes"},
       {"BM_StopFlushThousandFullHours", "BM_FloorWriteCheckpointBytes"},
       {"BM_StopFlushAfterAnHourClose", "BM_FloorWriteCheckpointBytes"},
       {"BM_FlushThousandFullRings/0", "BM_FloorThousandRingReplacements"},
       {"BM_FlushThousandFullRings/3", "BM_FloorThousandRingReplacements"},
       {"BM_HourCloseFullRing", "BM_BaselineReplaceFullRingBytes"},
       {"BM_HourSlotWritesThousandFullRings/0", "BM_FloorThousandRingReplacements"},
       {"BM_HourSlotWritesThousandFullRings/3", "BM_FloorThousandRingReplacements"}});
}

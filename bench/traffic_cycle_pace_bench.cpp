// The traffic cycle's pace through its two heaviest seconds at 1,000 devices, every device with
// a full ring (8,760 hours, in memory and on disk) and an hour's accumulator: the 600 s
// checkpoint (accumulator.json, about 220 MB at 50 minutes) and the hour close (one ring slot per
// device, then the checkpoint after the hour). The ticks around each run as in the daemon: one
// per second of real time (a late one at once), on a thread of their own, handing their disk
// work to a storage lane of its own. The figure is the longest time a tick held the cycle's thread,
// over the 1 s period (goal: at most 0.1, a tick never later than 100 ms). Writes about 2.5 GB
// under the temporary directory and holds about 2.5 GB of memory.
//
// BM_StopRightAfterTheHourClose is the stop that comes just after that close: it queues behind
// the hour's 1,000 slot writes (about 2.3 GB) on the storage lane. Its time is the stop's wall
// time, printed against the 3 s goal and against two floors over the same bytes: one write() of
// them all into one file, and 1,000 plain atomic replacements one after another.

#include <benchmark/benchmark.h>

#include <stdlib.h>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <thread>

#include <asio/post.hpp>

#include "device/device_manager.hpp"
#include "device/hostname_bindings.hpp"
#include "ebpf/dataplane_records.hpp"
#include "modules/traffic/cycle/storage_handover.hpp"
#include "modules/traffic/cycle/traffic_cycle.hpp"
#include "modules/traffic/files/ring_file.hpp"
#include "modules/traffic/stores/long_term_store.hpp"
#include "modules/traffic/traffic_context.hpp"
#include "modules/traffic/traffic_module.hpp"
#include "runtime/blocking.hpp"
#include "support/manual_clock.hpp"
#include "utils/atomic_file.hpp"
#include "utils/log.hpp"

#include "ratio_report.hpp"
#include "traffic_bench_fixture.hpp"

namespace {

constexpr std::int64_t kHourStart = 1'765'706'400'000;  // an hour boundary
constexpr int kDevices = 1000;

using mp::bench::mac_of;

mp::LongTermRing full_ring() {
  mp::LongTermRing ring;
  ring.capacity = mp::kLongTermCapacity;
  const std::uint64_t first_hour = kHourStart / 3'600'000 - mp::kLongTermCapacity;
  for (std::uint64_t hour = first_hour; hour < first_hour + mp::kLongTermCapacity; ++hour) {
    mp::HourlyRecord r;
    r.ts_start_ms = hour * 3'600'000;
    r.ts_end_ms = r.ts_start_ms + 3'600'000;
    r.wan_rx_bytes = hour;
    mp::insert_hourly_record(ring, r);
  }
  ring.dirty = false;  // as start-up leaves a ring it read from its file
  return ring;
}

struct Module : mp::bench::TrafficModuleFixture {
  mp::BlockingPool storage_lane{1};
  // The daemon's general lane, whose tasks help with a batch of ring writes.
  std::shared_ptr<mp::BlockingPool> general = std::make_shared<mp::BlockingPool>(4);
  std::shared_ptr<mp::StorageHandover> storage;
  // What the last tick handed to the storage lane.
  mp::AccumulatorWrites last_writes;

  Module() : TrafficModuleFixture(kDevices, kHourStart, 600) {
    storage = std::make_shared<mp::StorageHandover>(context.long_term_store);
    context.long_term_store->share_ring_writers(general, mp::TrafficModule::kRingWriteHelpers);

    mp::LongTermStore& store = *context.long_term_store;
    const mp::LongTermRing ring = full_ring();
    const std::string bytes = mp::encode_ring_file(ring.capacity, ring.slots);
    std::filesystem::create_directories(store.dir());
    std::lock_guard lock(store.rings.mutex);
    for (int i = 0; i < kDevices; ++i) {
      if (!mp::replace_file_atomically(mp::ring_file_path(store.dir(), mac_of(i)), bytes)) {
        std::abort();
      }
      store.rings.value[mac_of(i)] = ring;
    }
  }
  ~Module() {
    storage_lane.drain();
    general->drain();
  }

  // Waits until the storage lane has written everything handed to it so far; how long that took.
  std::chrono::duration<double> storage_done() {
    const auto start = std::chrono::steady_clock::now();
    std::promise<void> done;
    asio::post(storage_lane.executor(), [&done] { done.set_value(); });
    done.get_future().wait();
    return std::chrono::steady_clock::now() - start;
  }

  // One tick at `at_ms`; returns how long it held the cycle's thread.
  std::chrono::duration<double> tick_at(std::int64_t at_ms) {
    for (auto& [mac, counters] : kernel) {
      counters.wan_rx_bytes += 1'500;
      counters.lan_tx_bytes += 64;
    }
    clock->set(at_ms);
    const auto start = std::chrono::steady_clock::now();
    auto result = mp::run_traffic_cycle(context, io, state);
    mp::hand_over_storage(storage, result.storage, storage_lane);
    last_writes = result.storage;
    benchmark::DoNotOptimize(result);
    return std::chrono::steady_clock::now() - start;
  }

  // Ticks from `from_s` to `to_s` seconds after the hour's start back to back.
  void fill(int from_s, int to_s) {
    for (int s = from_s; s <= to_s; ++s) tick_at(kHourStart + s * 1000LL);
  }

  // Ticks from `from_s` to `to_s` at the daemon's pace; the longest one.
  double paced(int from_s, int to_s) {
    double worst = 0;
    auto next = std::chrono::steady_clock::now();
    for (int s = from_s; s <= to_s; ++s) {
      std::this_thread::sleep_until(next);
      worst = std::max(worst, tick_at(kHourStart + s * 1000LL).count());
      next += std::chrono::seconds(1);
    }
    return worst;
  }
};

void BM_CyclePaceThroughCheckpointAndHourClose(benchmark::State& state) {
  mp::logging::install(spdlog::level::err);
  for (auto _ : state) {
    state.PauseTiming();
    Module module;
    module.fill(0, 2997);
    state.ResumeTiming();
    // 600 s checkpoint at 50 minutes.
    const double checkpoint = module.paced(2998, 3005);
    state.PauseTiming();
    module.fill(3006, 3597);
    (void)module.storage_done();
    state.ResumeTiming();
    // Hour close (and the checkpoint after it) at 60 minutes.
    const double hour_close = module.paced(3598, 3605);
    // Still owed five seconds after the close: the rest of the slot writes and the checkpoint.
    state.counters["storage_lane_after_close_s"] = module.storage_done().count();
    state.counters["worst_checkpoint_tick_ms"] = checkpoint * 1000;
    state.counters["worst_hour_close_tick_ms"] = hour_close * 1000;
    state.counters["worst_tick_per_period"] = std::max(checkpoint, hour_close) / 1.0;
  }
}
BENCHMARK(BM_CyclePaceThroughCheckpointAndHourClose)
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

// The stop posted to the storage lane right after the tick that closed the hour; the time from
// the post to the end of its flush.
void BM_StopRightAfterTheHourClose(benchmark::State& state) {
  mp::logging::install(spdlog::level::err);
  for (auto _ : state) {
    Module module;
    module.fill(0, 3599);
    (void)module.storage_done();
    module.tick_at(kHourStart + 3600 * 1000LL);
    if (!module.last_writes.hours_closed) state.SkipWithError("the tick closed no hour");
    const auto start = std::chrono::steady_clock::now();
    std::promise<bool> flushed;
    asio::post(module.storage_lane.executor(), [&] {
      flushed.set_value(mp::flush_traffic_storage(*module.context.long_term_store).has_value());
    });
    const bool ok = flushed.get_future().get();
    const std::chrono::duration<double> stop = std::chrono::steady_clock::now() - start;
    if (!ok) state.SkipWithError("flush failed");
    state.SetIterationTime(stop.count());
    // Every device's hour reached its ring file (the file then holds as many entries as the
    // ring, which clears the flag) before the stop's flush ended.
    std::size_t dirty = 0;
    {
      auto& rings = module.context.long_term_store->rings;
      std::lock_guard lock(rings.mutex);
      for (const auto& [mac, ring] : rings.value) dirty += ring.dirty ? 1 : 0;
    }
    if (dirty != 0) state.SkipWithError("rings left dirty after the stop");
    state.counters["stop_s"] = stop.count();
    state.counters["stop_per_3s_goal"] = stop.count() / 3.0;
  }
}
BENCHMARK(BM_StopRightAfterTheHourClose)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime();

std::string full_ring_bytes() {
  const mp::LongTermRing ring = full_ring();
  return mp::encode_ring_file(ring.capacity, ring.slots);
}

// Floor: the bytes of the hour's slot writes (1,000 full ring files) in one write() through one
// atomic replacement.
void BM_FloorOneWriteOfTheSlotBytes(benchmark::State& state) {
  const auto dir = mp::bench::scratch_dir();
  const std::string one = full_ring_bytes();
  std::string all;
  all.reserve(one.size() * kDevices);
  for (int i = 0; i < kDevices; ++i) all += one;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    if (!mp::replace_file_atomically(dir / "all.ring", all)) state.SkipWithError("write failed");
    state.SetIterationTime(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  state.counters["MB"] = static_cast<double>(all.size()) / 1e6;
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_FloorOneWriteOfTheSlotBytes)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime();

// Floor: as many atomic replacements as the hour writes (1,000 files of a full ring's bytes, each
// written, flushed, renamed over an existing file, its directory flushed), one after another,
// with nothing read or encoded.
void BM_FloorThousandRingReplacements(benchmark::State& state) {
  const auto dir = mp::bench::scratch_dir();
  const std::string one = full_ring_bytes();
  for (int i = 0; i < kDevices; ++i) {
    if (!mp::replace_file_atomically(dir / std::to_string(i), one)) std::abort();
  }
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kDevices; ++i) {
      if (!mp::replace_file_atomically(dir / std::to_string(i), one)) {
        state.SkipWithError("write failed");
      }
    }
    state.SetIterationTime(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_FloorThousandRingReplacements)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime();

}  // namespace

int main(int argc, char** argv) {
  return bench::run_with_ratios(
      argc, argv,
      {{"BM_StopRightAfterTheHourClose", "BM_FloorOneWriteOfTheSlotBytes"},
       {"BM_StopRightAfterTheHourClose", "BM_FloorThousandRingReplacements"}});
}

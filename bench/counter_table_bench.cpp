// Cost of the traffic cycle's keeping of the counter table with the table full (1,024 entries),
// over kernel hash maps shaped like WEMB_TRAFFIC, WEMB_RATE_LIMIT and WEMB_QUOTA_LIM. The floor,
// measured in the same run, is the cycle's own reading of that table (read_counter_map).
//   - BM_KeepDevices/N: N devices with a policy each and 1,024 - N strangers younger than their
//     grace period: the pass reads the table and the policy maps and deletes nothing (the floor
//     is its reading of the table);
//   - BM_KeepUnderSpray: 1,024 strangers, as a guest forging MACs leaves the table, and one
//     device without an entry each pass: room is made and the device's entry created (and
//     taken out again, untimed, with the freed room refilled);
//   - BM_KeepAGuestWinningEveryEntry: the same, but the guest takes every entry the moment it is
//     freed, so the online device never gets one: the work a pass spends before it gives up;
//   - BM_KeepTakingTurns/N: 1,024 + N online devices that send nothing and have no policy: each
//     pass the N without an entry take those of the devices whose counts stood still longest.
// Needs root (it creates maps); without root it is skipped with a message.

#include <unistd.h>

#include <benchmark/benchmark.h>
#include <bpf/bpf.h>

#include <optional>
#include <set>

#include "ebpf/dataplane_records.hpp"
#include "ebpf/map_view.hpp"
#include "modules/traffic/cycle/counter_table.hpp"
#include "modules/traffic/cycle/kernel_counter_table.hpp"
#include "modules/traffic/cycle/snapshot_reader.hpp"
#include "ratio_report.hpp"
#include "traffic_bench_fixture.hpp"
#include "utils/log.hpp"
#include "utils/owned_fd.hpp"

namespace {

using mp::bench::mac_of;

constexpr std::uint32_t kEntries = WEMB_DEVICE_ENTRIES;

mp::MacAddress stranger_of(std::uint32_t i) {
  auto mac = mac_of(i);
  mac[0] = 0x06;
  return mac;
}

struct Maps {
  mp::OwnedFd traffic;
  mp::OwnedFd rate_limits;
  mp::OwnedFd quotas;

  mp::MapView<mp::MacAddress, TrafficCounters> traffic_view() const {
    return {traffic.get(), "WEMB_TRAFFIC", kEntries};
  }
  mp::CounterTableIo io() const {
    return mp::counter_table_io(
        traffic_view(),
        mp::MapView<mp::MacAddress, mp::RateLimitEntry>(rate_limits.get(), "WEMB_RATE_LIMIT",
                                                        kEntries),
        mp::MapView<mp::MacAddress, mp::QuotaThresholds>(quotas.get(), "WEMB_QUOTA_LIM", kEntries),
        nullptr);
  }
};

std::optional<Maps> make_maps(benchmark::State& state) {
  if (::geteuid() != 0) {
    state.SkipWithError("creating a kernel map needs root");
    return std::nullopt;
  }
  LIBBPF_OPTS(bpf_map_create_opts, opts);
  Maps maps{mp::OwnedFd(bpf_map_create(BPF_MAP_TYPE_HASH, "bench_traffic", 6,
                                       sizeof(TrafficCounters), kEntries, &opts)),
            mp::OwnedFd(bpf_map_create(BPF_MAP_TYPE_HASH, "bench_rate", 6,
                                       sizeof(mp::RateLimitEntry), kEntries, &opts)),
            mp::OwnedFd(bpf_map_create(BPF_MAP_TYPE_HASH, "bench_quota", 6,
                                       sizeof(mp::QuotaThresholds), kEntries, &opts))};
  if (!maps.traffic.valid() || !maps.rate_limits.valid() || !maps.quotas.valid()) {
    state.SkipWithError("bpf_map_create failed");
    return std::nullopt;
  }
  return maps;
}

mp::TrafficSnapshot reading_of(const Maps& maps) {
  return *mp::read_counter_map(
      mp::MapView<MacKey, TrafficCounters>(maps.traffic.get(), "WEMB_TRAFFIC", kEntries));
}

void BM_TableRead(benchmark::State& state) {
  auto maps = make_maps(state);
  if (!maps) return;
  for (std::uint32_t i = 0; i < kEntries; ++i) {
    (void)maps->traffic_view().update(mac_of(i), TrafficCounters{1, 2, 3, 4});
  }
  for (auto _ : state) benchmark::DoNotOptimize(reading_of(*maps));
}
BENCHMARK(BM_TableRead);
// The same, under the arguments of BM_KeepDevices and BM_KeepTakingTurns for their ratios (the
// table is full either way).
BENCHMARK(BM_TableRead)->Arg(0)->Arg(1000)->Arg(1)->Arg(76);

void BM_KeepDevices(benchmark::State& state) {
  mp::logging::install(spdlog::level::off);
  auto maps = make_maps(state);
  if (!maps) return;
  const auto devices = static_cast<std::uint32_t>(state.range(0));
  std::set<mp::MacAddress> table;
  const mp::MapView<mp::MacAddress, mp::QuotaThresholds> quotas(maps->quotas.get(),
                                                                "WEMB_QUOTA_LIM", kEntries);
  const mp::MapView<mp::MacAddress, mp::RateLimitEntry> limits(maps->rate_limits.get(),
                                                               "WEMB_RATE_LIMIT", kEntries);
  for (std::uint32_t i = 0; i < kEntries; ++i) {
    const auto mac = i < devices ? mac_of(i) : stranger_of(i);
    (void)maps->traffic_view().update(mac, TrafficCounters{1, 2, 3, 4});
    if (i < devices) {
      table.insert(mac);
      (void)quotas.update(mac, mp::QuotaThresholds{});
      (void)limits.update(mac, mp::RateLimitEntry{1000, 1000});
    }
  }
  const auto io = maps->io();
  mp::Guarded<mp::TrafficSnapshot> baselines;
  mp::CounterTableKeeper keeper;
  auto now = mp::RepeatedWarningLog::Clock::now();
  std::uint32_t forged = kEntries;
  std::int64_t passes = 0;
  for (auto _ : state) {
    // The strangers' grace would end before the run does: a new generation takes their place.
    if (++passes % mp::kStrangerGraceCycles == 0) {
      state.PauseTiming();
      for (const auto& [mac, counters] : reading_of(*maps)) {
        if (!table.contains(mac)) (void)maps->traffic_view().remove(mac);
      }
      for (std::uint32_t i = devices; i < kEntries; ++i) {
        (void)maps->traffic_view().update(stranger_of(forged++), TrafficCounters{});
      }
      state.ResumeTiming();
    }
    const auto reading = reading_of(*maps);
    benchmark::DoNotOptimize(keeper.keep(io, reading, {table, {}, {}}, baselines, now));
  }
}
BENCHMARK(BM_KeepDevices)->Arg(0)->Arg(1000);

void BM_KeepUnderSpray(benchmark::State& state) {
  mp::logging::install(spdlog::level::off);
  auto maps = make_maps(state);
  if (!maps) return;
  const auto traffic = maps->traffic_view();
  std::uint32_t forged = 0;
  while (forged < kEntries) (void)traffic.update(stranger_of(forged++), TrafficCounters{});
  const auto io = maps->io();
  const std::set<mp::MacAddress> table = {mac_of(0)};
  mp::Guarded<mp::TrafficSnapshot> baselines;
  mp::CounterTableKeeper keeper;
  auto now = mp::RepeatedWarningLog::Clock::now();
  for (auto _ : state) {
    state.PauseTiming();
    (void)traffic.remove(mac_of(0));
    for (;;) {
      auto made = traffic.insert_new(stranger_of(forged++), TrafficCounters{});
      if (!made || *made == mp::NewKey::no_room) break;
    }
    state.ResumeTiming();
    const auto reading = reading_of(*maps);
    benchmark::DoNotOptimize(keeper.keep(io, reading, {table, {}, {}}, baselines, now));
  }
}
BENCHMARK(BM_KeepUnderSpray);

void BM_KeepAGuestWinningEveryEntry(benchmark::State& state) {
  mp::logging::install(spdlog::level::off);
  auto maps = make_maps(state);
  if (!maps) return;
  const auto traffic = maps->traffic_view();
  std::uint32_t forged = 0;
  while (forged < kEntries) (void)traffic.update(stranger_of(forged++), TrafficCounters{});
  auto io = maps->io();
  io.remove_unless_policy = [remove = io.remove_unless_policy, traffic,
                             &forged](const mp::MacAddress& mac) {
    auto gone = remove(mac);
    (void)traffic.insert_new(stranger_of(forged++), TrafficCounters{});
    return gone;
  };
  const std::set<mp::MacAddress> device = {mac_of(0)};
  mp::Guarded<mp::TrafficSnapshot> baselines;
  mp::CounterTableKeeper keeper;
  auto now = mp::RepeatedWarningLog::Clock::now();
  for (auto _ : state) {
    const auto reading = reading_of(*maps);
    benchmark::DoNotOptimize(keeper.keep(io, reading, {device, device, {}}, baselines, now));
  }
}
BENCHMARK(BM_KeepAGuestWinningEveryEntry);

void BM_KeepTakingTurns(benchmark::State& state) {
  mp::logging::install(spdlog::level::off);
  auto maps = make_maps(state);
  if (!maps) return;
  const auto waiting = static_cast<std::uint32_t>(state.range(0));
  std::set<mp::MacAddress> devices;
  for (std::uint32_t i = 0; i < kEntries + waiting; ++i) devices.insert(mac_of(i));
  const auto io = maps->io();
  mp::Guarded<mp::TrafficSnapshot> baselines;
  mp::CounterTableKeeper keeper;
  auto now = mp::RepeatedWarningLog::Clock::now();
  // Two passes to fill the table and see its entries stand still.
  for (int pass = 0; pass < 2; ++pass) {
    (void)keeper.keep(io, reading_of(*maps), {devices, devices, {}}, baselines, now);
  }
  for (auto _ : state) {
    const auto reading = reading_of(*maps);
    benchmark::DoNotOptimize(keeper.keep(io, reading, {devices, devices, {}}, baselines, now));
  }
}
BENCHMARK(BM_KeepTakingTurns)->Arg(1)->Arg(76);

}  // namespace

int main(int argc, char** argv) {
  return bench::run_with_ratios(argc, argv,
                                {{"BM_KeepDevices", "BM_TableRead"},
                                 {"BM_KeepUnderSpray", "BM_TableRead"},
                                 {"BM_KeepAGuestWinningEveryEntry", "BM_TableRead"},
                                 {"BM_KeepTakingTurns", "BM_TableRead"}});
}

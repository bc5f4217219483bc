#include "modules/traffic/cycle/traffic_cycle.hpp"

#include <mutex>

#include <fmt/format.h>

#include "device/device_manager.hpp"
#include "device/hostname_bindings.hpp"
#include "ebpf/dataplane_records.hpp"
#include "modules/traffic/cycle/cycle_passes.hpp"
#include "modules/traffic/cycle/quota_usage.hpp"
#include "modules/traffic/cycle/tick_periods.hpp"
#include "modules/traffic/cycle/traffic_arithmetic.hpp"
#include "modules/traffic/export/export_row.hpp"
#include "modules/traffic/history_restore.hpp"
#include "modules/traffic/stores/device_removals.hpp"
#include "modules/traffic/stores/scheduled_limit.hpp"
#include "utils/clock.hpp"
#include "utils/local_time.hpp"
#include "utils/log.hpp"
#include "utils/sorted_walk.hpp"
#include "utils/text.hpp"

namespace mp {
namespace {

// The device's fields show the limits in force now. With no rule active (none left, or out of
// its hours) that is no limit, 0 as at creation: a rule that ended or was deleted must not go
// on showing in the device list.
void apply_scheduled_limits(Device& device, const std::vector<ScheduledLimit>& rules,
                            const LocalDateTime& local) {
  const WanRateLimits limits =
      effective_scheduled_limit(rules, device.mac, local).value_or(WanRateLimits{});
  device.wan_rx_rate_limit = limits.rx;
  device.wan_tx_rate_limit = limits.tx;
}

void update_rates(Device& d, std::uint64_t now) {
  if (d.last_sample_ms == 0) {
    d.rates = {};
  } else if (now > d.last_sample_ms) {
    const std::uint64_t elapsed = now - d.last_sample_ms;
    d.rates.lan_rx = rate_per_second(d.bytes.lan_rx, d.prev_bytes.lan_rx, elapsed);
    d.rates.lan_tx = rate_per_second(d.bytes.lan_tx, d.prev_bytes.lan_tx, elapsed);
    d.rates.wan_rx = rate_per_second(d.bytes.wan_rx, d.prev_bytes.wan_rx, elapsed);
    d.rates.wan_tx = rate_per_second(d.bytes.wan_tx, d.prev_bytes.wan_tx, elapsed);
  }
  // Two readings in one millisecond: the rates of the previous interval stand.
}

void take_sample_point(Device& d, std::uint64_t now) {
  d.prev_bytes = d.bytes;
  d.last_sample_ms = now;
}

LanWanCounters counters_of(const TrafficCounters& kernel) {
  return {.lan_rx = kernel.lan_rx_bytes,
          .lan_tx = kernel.lan_tx_bytes,
          .wan_rx = kernel.wan_rx_bytes,
          .wan_tx = kernel.wan_tx_bytes};
}

// Whether the table lacks a MAC the kernel counted. Both are sorted by MAC: one walk.
bool has_unknown_device(const DeviceManager& manager, const TrafficSnapshot& snapshot) {
  std::lock_guard lock(manager.devices.mutex);
  const DeviceTable& table = manager.devices.value;
  auto at = table.begin();
  for (const auto& [mac, counters] : snapshot) {
    at = seek_forward(table, at, mac);
    if (at == table.end() || at->first != mac) return true;
  }
  return false;
}

// Learns the devices the kernel counted but the table does not know yet.
void learn_unknown_devices(TrafficContext& context, const TrafficCycleIo& io,
                           const TrafficSnapshot& snapshot) {
  DeviceManager& manager = *context.device_manager;
  if (!has_unknown_device(manager, snapshot)) return;
  auto log = logging::get(logging::kMonitorTraffic);
  log->debug("Detected new device(s) with traffic, refreshing device list...");
  if (auto neighbors = io.read_neighbors()) {
    refresh_devices(manager, std::move(*neighbors), *io.clock);
  } else {
    log->warn("Failed to refresh devices for new device detection: {}",
              format_error_inline(neighbors.error()));
  }
}

// The previous reading of each counted device, in snapshot order (zero when it has none).
std::vector<TrafficCounters> previous_counters(const Guarded<TrafficSnapshot>& last,
                                               const TrafficSnapshot& snapshot) {
  std::vector<TrafficCounters> previous(snapshot.size());
  std::lock_guard lock(last.mutex);
  auto at = last.value.begin();
  std::size_t i = 0;
  for (const auto& [mac, counters] : snapshot) {
    at = seek_forward(last.value, at, mac);
    if (at != last.value.end() && at->first == mac) previous[i] = at->second;
    ++i;
  }
  return previous;
}

// One device the table knows and the kernel counted this cycle.
struct CountedDevice {
  MacAddress mac{};
  TrafficCounters counters{};
  std::uint64_t wan_delta = 0;
};

// Totals, rates and scheduled limits of every device in one walk of the table under its lock:
// counted devices take their deltas (a counter that went down, its map entry deleted and
// recreated, counts as no traffic); a device without counters this cycle keeps its totals and
// drops to zero rates. A MAC the table does not know is not accounted.
std::vector<CountedDevice> account_devices(DeviceManager& manager, const TrafficSnapshot& snapshot,
                                           const std::vector<TrafficCounters>& previous,
                                           const std::vector<ScheduledLimit>& rules,
                                           std::uint64_t now, const LocalDateTime& local) {
  std::vector<CountedDevice> counted;
  counted.reserve(snapshot.size());
  std::lock_guard lock(manager.devices.mutex);
  auto reading = snapshot.begin();
  std::size_t index = 0;
  for (auto& [mac, d] : manager.devices.value) {
    while (reading != snapshot.end() && mac_less(reading->first, mac)) {
      ++reading;
      ++index;
    }
    apply_scheduled_limits(d, rules, local);
    if (reading != snapshot.end() && reading->first == mac) {
      const LanWanCounters delta =
          saturating_sub(counters_of(reading->second), counters_of(previous[index]));
      d.bytes = saturating_add(d.bytes, delta);
      d.counted = delta;
      update_rates(d, now);
      counted.push_back({mac, reading->second, delta.wan_total()});
    } else {
      d.rates = {};
      d.counted = {};
    }
    take_sample_point(d, now);
  }
  return counted;
}

// A cycle without a reading counted nothing: no hour this cycle starts may take the bytes of
// the cycle before.
void nothing_counted(DeviceManager& manager) {
  std::lock_guard lock(manager.devices.mutex);
  for (auto& [mac, d] : manager.devices.value) d.counted = {};
}

// Adds a device's WAN bytes to its quota usage; a failed save of an exhausted quota is logged.
void add_wan_usage(TrafficContext& context, const TrafficCycleIo& io, const MacAddress& mac,
                   std::uint64_t wan_delta, const LocalDateTime& local) {
  if (auto saved = add_quota_usage(*context.quota_store, mac, wan_delta, local, *io.clock);
      !saved) {
    logging::get(logging::kMonitorTraffic)
        ->error("Failed to persist exhausted traffic quota: {}",
                format_error_inline(saved.error()));
  }
}

void account_snapshot(TrafficContext& context, const TrafficCycleIo& io,
                      const TrafficSnapshot& snapshot) {
  learn_unknown_devices(context, io, snapshot);
  const std::vector<TrafficCounters> previous = previous_counters(*context.last_snapshot, snapshot);
  const std::vector<ScheduledLimit> rules = context.scheduled_limits->copy();
  const std::uint64_t now = epoch_ms(*io.clock);
  const LocalDateTime local = local_date_time(static_cast<std::int64_t>(now));
  const std::vector<CountedDevice> counted =
      account_devices(*context.device_manager, snapshot, previous, rules, now, local);
  for (const CountedDevice& device : counted) {
    add_wan_usage(context, io, device.mac, device.wan_delta, local);
  }
  // The baselines of the next deltas: only devices the table knows.
  std::lock_guard lock(context.last_snapshot->mutex);
  TrafficSnapshot& last = context.last_snapshot->value;
  auto at = last.begin();
  for (const CountedDevice& device : counted) {
    at = seek_forward(last, at, device.mac);
    if (at != last.end() && at->first == device.mac) {
      at->second = device.counters;
    } else {
      at = last.emplace_hint(at, device.mac, device.counters);
    }
  }
}

// The bytes the entries the keeper or a claim deleted counted since their baselines, up to the
// delete (after the cycle's reading, too): the devices' last deltas from those entries, taken
// into their totals and quota usage as the accounting does. Rates and sample points stay: they
// are this second's. A device removed meanwhile takes its bytes with it.
void account_given_back(TrafficContext& context, const TrafficCycleIo& io,
                        const std::vector<GivenBackEntry>& given_back) {
  if (given_back.empty()) return;
  std::vector<std::pair<MacAddress, std::uint64_t>> wan_deltas;
  {
    DeviceManager& manager = *context.device_manager;
    std::lock_guard lock(manager.devices.mutex);
    for (const GivenBackEntry& entry : given_back) {
      const auto device = manager.devices.value.find(entry.mac);
      if (device == manager.devices.value.end()) continue;
      const LanWanCounters delta =
          saturating_sub(counters_of(entry.last), counters_of(entry.baseline));
      device->second.bytes = saturating_add(device->second.bytes, delta);
      device->second.counted = saturating_add(device->second.counted, delta);
      wan_deltas.emplace_back(entry.mac, delta.wan_total());
    }
  }
  const LocalDateTime local = local_date_time(static_cast<std::int64_t>(epoch_ms(*io.clock)));
  for (const auto& [mac, wan_delta] : wan_deltas) add_wan_usage(context, io, mac, wan_delta, local);
}

std::optional<ExportBatch> build_export_batch(TrafficContext& context, const DeviceList& devices,
                                              std::uint64_t now) {
  if (trim(context.options.traffic.traffic_export_url).empty()) return std::nullopt;
  ExportBatch batch{.ts_ms = now, .devices = {}};
  batch.devices.reserve(devices.size());
  std::lock_guard lock(context.hostname_bindings->mutex);
  for (const auto& [mac, device] : devices) {
    batch.devices.push_back(make_export_device(device, context.hostname_bindings->names));
  }
  return batch;
}

}  // namespace

TrafficCycleResult run_traffic_cycle(TrafficContext& context, const TrafficCycleIo& io,
                                     TrafficCycleState& state) {
  auto log = logging::get(logging::kMonitorTraffic);
  if (!io.read_snapshot) {
    log->error("eBPF programs not initialized, skipping this monitoring cycle");
    return {};
  }
  // A device being removed is neither counted nor sampled: its stores are being cleared.
  DeviceRemovals& removals = *context.removals;
  std::lock_guard running(removals.cycle);
  const std::set<MacAddress> hidden = removals.hidden();
  std::vector<GivenBackEntry> claimed;
  auto snapshot = io.counter_table
                      ? io.counter_table->read(io.read_snapshot, *context.last_snapshot, claimed)
                      : io.read_snapshot();
  if (!snapshot) {
    // Devices keep the totals and rates of the previous cycle; samples, accumulators, the
    // quota save and the export still run.
    log->error("Failed to process traffic data: {}", format_error_inline(snapshot.error()));
    nothing_counted(*context.device_manager);
  } else {
    for (const MacAddress& mac : hidden) snapshot->erase(mac);
    account_snapshot(context, io, *snapshot);
    if (io.counter_table) {
      // The devices as they are after the accounting: one the table learnt in this cycle gets
      // its entry now, and a stranger found here had no baseline from this cycle.
      CounterTablePass kept =
          io.counter_table->keep(*snapshot, known_devices(*context.device_manager, hidden),
                                 *context.last_snapshot, RepeatedWarningLog::Clock::now());
      account_given_back(context, io, kept.given_back);
    }
  }
  // The entries the policy engine's claims deleted before this reading: their bytes up to the
  // delete are their devices', and the reading counts a MAC's next entry from nothing. After
  // the reading's accounting, which starts what each device counted in this cycle.
  account_given_back(context, io, claimed);
  // Before the accumulators: a device back from its absence recalibrates its restored hour
  // against totals that hold that hour.
  const DeviceList devices =
      resume_returned_devices(*context.device_manager, *context.long_term_store, hidden);

  const std::uint64_t now = epoch_ms(*io.clock);
  const TickPeriods due =
      tick_periods(state.previous_tick_ms, now, context.options.traffic.traffic_flush_interval);
  state.previous_tick_ms = now;
  TrafficCycleResult result;
  if (!devices.empty()) take_realtime_samples(*context.realtime_store, devices, now);
  // Also with no device listed: the hour of a device away may be over.
  result.storage = update_accumulators(*context.long_term_store, devices, now, due, hidden);
  auto saved = persist_quota_if_due(*context.quota_store, now,
                                    context.options.traffic.traffic_flush_interval, *io.clock);
  if (!saved) {
    // Each save names its temporary file after the time, so a run of failures is told by
    // what the system said, not by the whole line.
    const auto& causes = saved.error().causes();
    state.quota_saves.failed(fmt::format("Failed to persist traffic quota state: {}",
                                         format_error_inline(saved.error())),
                             causes.empty() ? saved.error().message() : causes.back());
  } else {
    state.quota_saves.succeeded();
  }
  result.export_batch = build_export_batch(context, devices, now);
  return result;
}

}  // namespace mp

#include "modules/traffic/cycle/traffic_cycle.hpp"

#include <mutex>
#include <set>

#include <fmt/format.h>

#include "device/device_manager.hpp"
#include "device/hostname_bindings.hpp"
#include "ebpf/dataplane_records.hpp"
#include "modules/traffic/cycle/cycle_passes.hpp"
#include "modules/traffic/cycle/quota_usage.hpp"
#include "modules/traffic/cycle/tick_periods.hpp"
#include "modules/traffic/cycle/traffic_arithmetic.hpp"
#include "modules/traffic/export/export_row.hpp"
#include "modules/traffic/mac_byte_list.hpp"
#include "modules/traffic/stores/scheduled_limit.hpp"
#include "utils/clock.hpp"
#include "utils/local_time.hpp"
#include "utils/log.hpp"
#include "utils/text.hpp"

namespace mp {
namespace {

std::set<MacAddress> macs_of(const DeviceList& devices) {
  std::set<MacAddress> macs;
  for (const auto& [mac, device] : devices) macs.insert(mac);
  return macs;
}

void apply_scheduled_limits(Device& device, const std::vector<ScheduledLimit>& rules,
                            const LocalDateTime& local) {
  if (auto limits = effective_scheduled_limit(rules, device.mac, local)) {
    device.wan_rx_rate_limit = limits->rx;
    device.wan_tx_rate_limit = limits->tx;
  }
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

// Learns the devices the kernel counted but the table does not know yet, then keeps only the
// counters of known devices: a MAC the table never learns is not accounted.
TrafficSnapshot known_devices_only(TrafficContext& context, const TrafficCycleIo& io,
                                   const TrafficSnapshot& snapshot) {
  DeviceManager& manager = *context.device_manager;
  const std::set<MacAddress> known = macs_of(list_devices(manager));
  bool unknown = false;
  for (const auto& [mac, counters] : snapshot) unknown = unknown || !known.contains(mac);
  if (unknown) {
    auto log = logging::get(logging::kMonitorTraffic);
    log->debug("Detected new device(s) with traffic, refreshing device list...");
    if (auto neighbors = io.read_neighbors()) {
      refresh_devices(manager, std::move(*neighbors), *io.clock);
    } else {
      log->warn("Failed to refresh devices for new device detection: {}",
                format_error_inline(neighbors.error()));
    }
  }
  const std::set<MacAddress> listed = macs_of(list_devices(manager));
  TrafficSnapshot working;
  for (const auto& [mac, counters] : snapshot) {
    if (listed.contains(mac)) working.emplace(mac, counters);
  }
  return working;
}

LanWanCounters counters_of(const TrafficCounters& kernel) {
  return {.lan_rx = kernel.lan_rx_bytes,
          .lan_tx = kernel.lan_tx_bytes,
          .wan_rx = kernel.wan_rx_bytes,
          .wan_tx = kernel.wan_tx_bytes};
}

// How far each kernel counter moved; one that went down (its map entry was deleted and
// recreated) counts as no traffic.
LanWanCounters counter_deltas(const TrafficCounters& current, const TrafficCounters& previous) {
  return saturating_sub(counters_of(current), counters_of(previous));
}

void account_device(TrafficContext& context, const TrafficCycleIo& io, const MacAddress& mac,
                    const TrafficCounters& current, const std::vector<ScheduledLimit>& rules) {
  TrafficCounters previous{};
  {
    std::lock_guard lock(context.last_snapshot->mutex);
    const auto& last = context.last_snapshot->value;
    if (auto it = last.find(mac); it != last.end()) previous = it->second;
  }
  const LanWanCounters delta = counter_deltas(current, previous);
  const std::uint64_t now = epoch_ms(*io.clock);
  const LocalDateTime local = local_date_time(static_cast<std::int64_t>(now));
  {
    std::unique_lock lock(context.device_manager->devices.mutex);
    auto& table = context.device_manager->devices.value;
    if (auto it = table.find(mac); it == table.end()) {
      lock.unlock();
      logging::get(logging::kMonitorTraffic)
          ->warn("Failed to update device stats for {}: Device not found: {}", mac_byte_list(mac),
                 mac_byte_list(mac));
    } else {
      Device& d = it->second;
      apply_scheduled_limits(d, rules, local);
      d.bytes = saturating_add(d.bytes, delta);
      update_rates(d, now);
      take_sample_point(d, now);
    }
  }
  const std::uint64_t wan_delta = delta.wan_total();
  if (auto saved = add_quota_usage(*context.quota_store, mac, wan_delta, local, *io.clock);
      !saved) {
    logging::get(logging::kMonitorTraffic)
        ->error("Failed to persist exhausted traffic quota: {}",
                format_error_inline(saved.error()));
  }
  std::lock_guard lock(context.last_snapshot->mutex);
  context.last_snapshot->value[mac] = current;
}

// A device without counters this cycle keeps its totals and drops to zero rates.
void settle_offline_device(TrafficContext& context, const TrafficCycleIo& io, const MacAddress& mac,
                           const std::vector<ScheduledLimit>& rules) {
  const std::uint64_t now = epoch_ms(*io.clock);
  const LocalDateTime local = local_date_time(static_cast<std::int64_t>(now));
  std::unique_lock lock(context.device_manager->devices.mutex);
  auto& table = context.device_manager->devices.value;
  auto it = table.find(mac);
  if (it == table.end()) {
    lock.unlock();
    logging::get(logging::kMonitorTraffic)
        ->warn("Failed to update offline device stats for {}: Device not found: {}",
               mac_byte_list(mac), mac_byte_list(mac));
    return;
  }
  Device& d = it->second;
  apply_scheduled_limits(d, rules, local);
  d.rates = {};
  take_sample_point(d, now);
}

void account_snapshot(TrafficContext& context, const TrafficCycleIo& io,
                      const TrafficSnapshot& snapshot) {
  const TrafficSnapshot working = known_devices_only(context, io, snapshot);
  const std::vector<ScheduledLimit> rules = context.scheduled_limits->copy();
  const std::set<MacAddress> listed = macs_of(list_devices(*context.device_manager));
  for (const auto& [mac, counters] : working) account_device(context, io, mac, counters, rules);
  for (const MacAddress& mac : listed) {
    if (!working.contains(mac)) settle_offline_device(context, io, mac, rules);
  }
}

std::optional<ExportBatch> build_export_batch(TrafficContext& context, const DeviceList& devices,
                                              std::uint64_t now) {
  if (trim(context.options.traffic.traffic_export_url).empty()) return std::nullopt;
  std::map<MacAddress, std::string> bindings;
  {
    std::lock_guard lock(context.hostname_bindings->mutex);
    bindings = context.hostname_bindings->names;
  }
  ExportBatch batch{.ts_ms = now, .devices = {}};
  batch.devices.reserve(devices.size());
  for (const auto& [mac, device] : devices) {
    batch.devices.push_back(make_export_device(device, bindings));
  }
  return batch;
}

}  // namespace

std::optional<ExportBatch> run_traffic_cycle(TrafficContext& context, const TrafficCycleIo& io,
                                             TrafficCycleState& state) {
  auto log = logging::get(logging::kMonitorTraffic);
  if (!io.read_snapshot) {
    log->error("eBPF programs not initialized, skipping this monitoring cycle");
    return std::nullopt;
  }
  if (auto snapshot = io.read_snapshot(); !snapshot) {
    // Devices keep the totals and rates of the previous cycle; samples, accumulators, the
    // quota save and the export still run.
    log->error("Failed to process traffic data: {}", format_error_inline(snapshot.error()));
  } else {
    account_snapshot(context, io, *snapshot);
  }

  const std::uint64_t now = epoch_ms(*io.clock);
  const DeviceList devices = list_devices(*context.device_manager);
  const TickPeriods due =
      tick_periods(state.previous_tick_ms, now, context.options.traffic.traffic_flush_interval);
  state.previous_tick_ms = now;
  if (!devices.empty()) {
    take_realtime_samples(*context.realtime_store, devices, now);
    update_accumulators(*context.long_term_store, devices, now, due, state.accumulator_saves);
  }
  auto saved = persist_quota_if_due(*context.quota_store, now,
                                    context.options.traffic.traffic_flush_interval, *io.clock);
  if (!saved) {
    state.quota_saves.failed(fmt::format("Failed to persist traffic quota state: {}",
                                         format_error_inline(saved.error())));
  } else {
    state.quota_saves.succeeded();
  }
  return build_export_batch(context, devices, now);
}

}  // namespace mp

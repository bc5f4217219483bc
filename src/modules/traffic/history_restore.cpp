#include "modules/traffic/history_restore.hpp"

#include <algorithm>
#include <map>
#include <mutex>
#include <set>
#include <vector>

#include "device/device_manager.hpp"
#include "device/hostname_bindings.hpp"
#include "modules/traffic/device_baseline.hpp"
#include "modules/traffic/mac_byte_list.hpp"
#include "modules/traffic/stores/long_term_store.hpp"
#include "utils/log.hpp"

namespace mp {
namespace {

bool is_excluded(const DeviceManager& manager, const MacAddress& mac) {
  return manager.exclude_iface_device && mac == manager.interface_info.mac;
}

void restore_one_device(DeviceManager& manager, const RingRestoreEntry& entry) {
  // The order every holder of both takes: bindings, then the device table.
  std::lock_guard bindings_lock(manager.hostname_bindings->mutex);
  std::lock_guard devices_lock(manager.devices.mutex);
  auto [it, inserted] = manager.devices.value.try_emplace(entry.mac);
  Device& device = it->second;
  if (inserted) device.mac = entry.mac;
  const auto& names = manager.hostname_bindings->names;
  if (auto bound = names.find(entry.mac); bound != names.end() && !bound->second.empty()) {
    device.hostname = bound->second;
  }
  if (!entry.last_ipv4) return;
  if (!device.current_ipv4) device.current_ipv4 = entry.last_ipv4;
  auto& history = device.ipv4_history;
  if (std::find(history.begin(), history.end(), *entry.last_ipv4) == history.end()) {
    history.push_back(*entry.last_ipv4);
  }
}

void apply_baseline(Device& d, const DeviceBaseline& base) {
  d.bytes = d.prev_bytes = base.bytes;
  d.last_sample_ms = base.last_sample_ms;
  if (base.last_online_ts > d.last_online_ts) {
    d.last_online_ts = base.last_online_ts;
  } else if (d.last_online_ts == 0 && base.last_sample_ms != 0) {
    d.last_online_ts = base.last_sample_ms;
  }
}

}  // namespace

void restore_devices_from_rings(DeviceManager& manager,
                                const std::vector<RingRestoreEntry>& entries) {
  for (const RingRestoreEntry& entry : entries) {
    if (!is_excluded(manager, entry.mac)) restore_one_device(manager, entry);
  }
  auto log = logging::get(logging::kMonitor);
  log->debug("Successfully loaded long-term ring files");
  if (!entries.empty()) log->info("Restored {} offline devices from ring files", entries.size());
}

void restore_device_baselines(DeviceManager& manager, LongTermStore& store) {
  const LongTermRingMap rings = store.rings.copy();
  const AccumulatorMap accumulators = store.accumulators.copy();
  const auto baselines = compute_device_baselines(rings, accumulators);
  if (baselines.empty()) return;
  auto log = logging::get(logging::kMonitor);
  std::size_t restored = 0;
  std::map<MacAddress, DeviceBaseline> absent;
  for (const auto& [mac, base] : baselines) {
    if (is_excluded(manager, mac)) continue;
    std::unique_lock lock(manager.devices.mutex);
    auto it = manager.devices.value.find(mac);
    if (it == manager.devices.value.end()) {
      lock.unlock();
      log->warn("Failed to restore baseline for device {}: Device not found: {}",
                mac_byte_list(mac), mac_byte_list(mac));
      absent.emplace(mac, base);
      continue;
    }
    apply_baseline(it->second, base);
    ++restored;
  }
  log->info("Restored baseline for {} devices from persistent storage", restored);
  std::lock_guard lock(store.absent_baselines.mutex);
  store.absent_baselines.value = std::move(absent);
}

std::vector<std::pair<MacAddress, Device>> resume_returned_devices(
    DeviceManager& manager, LongTermStore& store, const std::set<MacAddress>& hidden) {
  struct Resumed {
    MacAddress mac{};
    LanWanCounters bytes;
    bool from_start_up = true;
  };
  std::vector<Resumed> resumed;
  std::vector<std::pair<MacAddress, Device>> listed;
  {
    std::lock_guard waiting_lock(store.absent_baselines.mutex);
    auto& waiting = store.absent_baselines.value;
    // One hold of the table for the totals handed out and the list: a device that the neighbour
    // scan brings back between the two would be listed with its totals still at zero, and its
    // restored hour, recalibrated against them, would start again from nothing.
    std::unique_lock devices_lock(manager.devices.mutex);
    for (auto entry = waiting.begin(); entry != waiting.end();) {
      const auto& [mac, base] = *entry;
      const auto it = manager.devices.value.find(mac);
      if (hidden.contains(mac) || it == manager.devices.value.end()) {
        ++entry;
        continue;
      }
      // Added, not set: the device came back with the bytes of this run counted from zero, and
      // the previous totals move with the totals, so the rates stay those of this run.
      Device& d = it->second;
      d.bytes = saturating_add(d.bytes, base.bytes);
      d.prev_bytes = saturating_add(d.prev_bytes, base.bytes);
      d.last_online_ts = std::max(d.last_online_ts, base.last_online_ts);
      resumed.push_back({mac, base.bytes, base.from_start_up});
      entry = waiting.erase(entry);
    }
    listed.reserve(manager.devices.value.size());
    for (const auto& [mac, device] : manager.devices.value) {
      if (!hidden.contains(mac)) listed.emplace_back(mac, device);
    }
    // Only read: the device list's cache stays valid.
    if (resumed.empty()) devices_lock.release()->unlock_unchanged();
  }
  if (!resumed.empty()) {
    // The hour in progress moves with the totals, so that it keeps exactly the bytes it counted
    // (a restored hour recalibrates anyway; a device that was never away has a live one). No
    // other writer touches it before this cycle's update: a hidden device is not resumed.
    std::lock_guard lock(store.accumulators.mutex);
    for (const Resumed& device : resumed) {
      const auto it = store.accumulators.value.find(device.mac);
      if (it == store.accumulators.value.end()) continue;
      it->second.bytes_start = saturating_add(it->second.bytes_start, device.bytes);
      it->second.bytes = saturating_add(it->second.bytes, device.bytes);
    }
  }
  auto log = logging::get(logging::kMonitor);
  for (const Resumed& device : resumed) {
    if (!device.from_start_up) continue;  // the late read logged what it brought
    log->info("Device {} is back: its totals go on from its stored history",
              format_mac(device.mac));
  }
  return listed;
}

void drop_excluded_history(const DeviceManager& manager, LongTermStore& store) {
  if (!manager.exclude_iface_device) return;
  const MacAddress& router = manager.interface_info.mac;
  {
    std::lock_guard lock(store.accumulators.mutex);
    store.accumulators.value.erase(router);
  }
  std::lock_guard lock(store.rings.mutex);
  store.rings.value.erase(router);
}

void restore_traffic_history(DeviceManager& manager, LongTermStore& store) {
  if (auto entries = load_long_term_rings(store)) {
    restore_devices_from_rings(manager, *entries);
  } else {
    logging::get(logging::kMonitor)
        ->warn("Failed to load long-term ring files: {}", format_error_inline(entries.error()));
  }
  load_accumulators(store);
  restore_device_baselines(manager, store);
  drop_excluded_history(manager, store);
}

}  // namespace mp

#include "modules/traffic/history_restore.hpp"

#include <algorithm>
#include <mutex>
#include <set>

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
  for (const auto& [mac, base] : baselines) {
    if (is_excluded(manager, mac)) continue;
    std::unique_lock lock(manager.devices.mutex);
    auto it = manager.devices.value.find(mac);
    if (it == manager.devices.value.end()) {
      lock.unlock();
      log->warn("Failed to restore baseline for device {}: Device not found: {}",
                mac_byte_list(mac), mac_byte_list(mac));
      continue;
    }
    apply_baseline(it->second, base);
    ++restored;
  }
  log->info("Restored baseline for {} devices from persistent storage", restored);
}

void drop_history_without_device(const DeviceManager& manager, LongTermStore& store) {
  std::set<MacAddress> known;
  {
    ReadLock lock(manager.devices.mutex);
    for (const auto& [mac, device] : manager.devices.value) known.insert(mac);
  }
  const auto unknown = [&](const auto& entry) { return !known.contains(entry.first); };
  {
    std::lock_guard lock(store.accumulators.mutex);
    std::erase_if(store.accumulators.value, unknown);
  }
  std::lock_guard lock(store.rings.mutex);
  std::erase_if(store.rings.value, unknown);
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
  drop_history_without_device(manager, store);
}

}  // namespace mp

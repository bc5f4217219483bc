/*
 * Keeps the table of LAN devices keyed by MAC address, shared behind the pointer that
 * new_device_manager returns. refresh_devices merges one neighbour-table snapshot into the table,
 * records moved IPv4 and IPv6 addresses in history and copies hostnames from the shared bindings.
 * get_device and list_devices hand out copies under a read lock. Each guarded structure pairs a
 * mutex with its value: refresh takes the bindings lock before the table lock, and remove_device
 * takes the table lock before those of the online and IPv6 maps.
 */
#include "device/device_manager.hpp"

#include <algorithm>

#include "utils/log.hpp"

namespace mp {
namespace {

template <typename T>
void append_once(std::vector<T>& list, const T& value) {
  if (std::find(list.begin(), list.end(), value) == list.end()) list.push_back(value);
}

}  // namespace

std::shared_ptr<DeviceManager> new_device_manager(std::string iface, InterfaceInfo interface_info,
                                                  std::vector<LocalSubnet> local_subnets,
                                                  std::shared_ptr<HostnameBindings> bindings,
                                                  bool exclude_iface_device) {
  auto manager = std::make_shared<DeviceManager>();
  manager->iface = std::move(iface);
  manager->interface_info = std::move(interface_info);
  manager->local_subnets = std::move(local_subnets);
  manager->hostname_bindings = std::move(bindings);
  manager->exclude_iface_device = exclude_iface_device;
  return manager;
}

// Example: addresses {a, b} replaced by {b, c} put a into history and leave {b, c}. An address
// that comes back also stays in history.
void update_ipv6_addresses(Device& device, const std::vector<Ipv6Address>& addresses) {
  for (const auto& old : device.ipv6_addresses) {
    if (std::find(addresses.begin(), addresses.end(), old) == addresses.end()) {
      append_once(device.ipv6_history, old);
    }
  }
  device.ipv6_addresses = addresses;
}

void refresh_devices(DeviceManager& manager, std::vector<NeighborDevice> neighbors,
                     const Clock& clock) {
  auto log = logging::get(logging::kDevice);
  log->debug("Starting device refresh for interface: {}", manager.iface);
  log->debug("Found {} devices in neighbor table", neighbors.size());

  HostnameBindings& bindings = *manager.hostname_bindings;
  // Both locks are held for the whole loop, so a reader of the table sees it either before or
  // after the refresh, never partway.
  std::lock_guard names_lock(bindings.mutex);
  std::lock_guard table_lock(manager.devices.mutex);
  DeviceTable& table = manager.devices.value;
  std::size_t added = 0;
  std::size_t updated = 0;
  for (auto& neighbor : neighbors) {
    // A new MAC starts as a default Device. A MAC repeated in the snapshot counts once as new and
    // then as updated.
    auto [it, inserted] = table.try_emplace(neighbor.mac);
    Device& device = it->second;
    if (inserted) {
      device.mac = neighbor.mac;
      ++added;
    } else {
      ++updated;
    }
    // Only a neighbour with an IPv4 address marks the device online. A changed address pushes the
    // old one into history.
    if (neighbor.ipv4) {
      if (device.current_ipv4 && *device.current_ipv4 != *neighbor.ipv4) {
        append_once(device.ipv4_history, *device.current_ipv4);
      }
      device.current_ipv4 = neighbor.ipv4;
      device.last_online_ts = epoch_ms(clock);
    }
    // An empty IPv6 list leaves the stored addresses as they are, rather than moving them all to
    // history.
    if (!neighbor.ipv6.empty()) update_ipv6_addresses(device, neighbor.ipv6);
    // An empty or absent binding keeps the hostname the device already has.
    if (auto name = bindings.names.find(neighbor.mac);
        name != bindings.names.end() && !name->second.empty()) {
      device.hostname = name->second;
    }
  }
  log->debug("Device refresh completed: {} total devices ({} new, {} updated)", table.size(), added,
             updated);
}

std::optional<Device> get_device(const DeviceManager& manager, const MacAddress& mac) {
  ReadLock lock(manager.devices.mutex);
  auto it = manager.devices.value.find(mac);
  if (it == manager.devices.value.end()) return std::nullopt;
  // The Device is copied out, so the caller holds no reference into the locked table.
  return it->second;
}

std::vector<std::pair<MacAddress, Device>> list_devices(const DeviceManager& manager) {
  ReadLock lock(manager.devices.mutex);
  return {manager.devices.value.begin(), manager.devices.value.end()};
}

bool remove_device(DeviceManager& manager, const MacAddress& mac) {
  std::lock_guard table(manager.devices.mutex);
  // An unknown MAC returns false and leaves the online and IPv6 maps untouched.
  if (manager.devices.value.erase(mac) == 0) return false;
  {
    // The table lock stays held while the other two maps are cleared.
    std::lock_guard online(manager.neighbor_online.mutex);
    manager.neighbor_online.value.erase(mac);
  }
  std::lock_guard ipv6(manager.ipv6_usable.mutex);
  manager.ipv6_usable.value.erase(mac);
  return true;
}

}  // namespace mp

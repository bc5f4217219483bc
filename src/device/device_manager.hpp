#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "device/device.hpp"
#include "device/hostname_bindings.hpp"
#include "utils/clock.hpp"
#include "utils/guarded.hpp"
#include "utils/interface_info.hpp"
#include "utils/local_subnet.hpp"
#include "utils/mac.hpp"

namespace mp {

using DeviceTable = std::map<MacAddress, Device>;

// The registry of the LAN's devices and the device task's discovery state. One per process,
// shared by reference count; every map has its own lock so each can be taken alone. Only
// `refresh_devices` holds two: the hostname bindings first, then `devices`.
struct DeviceManager {
  std::string iface;
  InterfaceInfo interface_info;  // as gathered at start-up, never refreshed
  std::vector<LocalSubnet> local_subnets;
  std::shared_ptr<HostnameBindings> hostname_bindings;
  bool exclude_iface_device = false;

  Guarded<DeviceTable> devices;
  Guarded<std::map<MacAddress, bool>> neighbor_online;  // the last cycle's online flags
  // The MACs usable in the last cycle's IPv6 neighbour listing: online for the counter table's
  // claims, though not for the online/offline events, which follow IPv4 alone.
  Guarded<std::set<MacAddress>> ipv6_usable;
  std::atomic<bool> baseline_taken{false};
  Guarded<std::set<MacAddress>> wireless_clients;
  Guarded<std::set<MacAddress>> wired_clients;
  Guarded<std::map<MacAddress, std::string>> bridge_ports;      // MAC -> bridge port name
  Guarded<std::map<std::string, std::uint32_t>> wifi_channels;  // Wi-Fi port -> channel
};

std::shared_ptr<DeviceManager> new_device_manager(std::string iface, InterfaceInfo interface_info,
                                                  std::vector<LocalSubnet> local_subnets,
                                                  std::shared_ptr<HostnameBindings> bindings,
                                                  bool exclude_iface_device);

// Adds new devices and updates known ones from one neighbour reading: addresses with their
// histories, the last-online time (for neighbours with an IPv4 address) and the bound name.
void refresh_devices(DeviceManager& manager, std::vector<NeighborDevice> neighbors,
                     const Clock& clock);

// Moves the addresses missing from `addresses` (non-empty) into the history, then takes
// `addresses` as they are.
void update_ipv6_addresses(Device& device, const std::vector<Ipv6Address>& addresses);

// Deep copies, taken under the table's lock.
std::optional<Device> get_device(const DeviceManager& manager, const MacAddress& mac);
std::vector<std::pair<MacAddress, Device>> list_devices(const DeviceManager& manager);

// Forgets a device: its table entry and, with the table's lock held, its last online flags.
// False when the table did not hold it. A device still on the network comes back with the next
// neighbour scan.
bool remove_device(DeviceManager& manager, const MacAddress& mac);

}  // namespace mp

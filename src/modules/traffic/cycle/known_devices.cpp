/*
 * Builds the devices as the counter table's keeper sees them: every MAC of the device table, and
 * as online each one whose IPv4 neighbour flag is true or that stands in the IPv6 usable set.
 */
#include "modules/traffic/cycle/known_devices.hpp"

#include <map>
#include <mutex>

#include "device/device_manager.hpp"
#include "utils/sorted_walk.hpp"

namespace mp {

KnownDevices known_devices(const DeviceManager& manager, std::set<MacAddress> hidden) {
  // Both copies are made before the device table's lock, so no two of the manager's locks are held
  // together.
  const std::map<MacAddress, bool> online = manager.neighbor_online.copy();
  const std::set<MacAddress> ipv6_usable = manager.ipv6_usable.copy();
  KnownDevices known{.all = {}, .online = {}, .hidden = std::move(hidden)};
  std::lock_guard lock(manager.devices.mutex);
  auto flag = online.begin();
  auto ipv6 = ipv6_usable.begin();
  for (const auto& [mac, device] : manager.devices.value) {
    known.all.insert(known.all.end(), mac);
    flag = seek_forward(online, flag, mac);
    while (ipv6 != ipv6_usable.end() && mac_less(*ipv6, mac)) ++ipv6;
    const bool ipv4_usable = flag != online.end() && flag->first == mac && flag->second;
    if (ipv4_usable || (ipv6 != ipv6_usable.end() && *ipv6 == mac)) {
      known.online.insert(known.online.end(), mac);
    }
  }
  return known;
}

}  // namespace mp

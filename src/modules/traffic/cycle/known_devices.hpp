#pragma once

#include <set>

#include "utils/mac.hpp"

namespace mp {

struct DeviceManager;

// The devices as the counter table's keeper sees them.
struct KnownDevices {
  std::set<MacAddress> all;     // every device of the device table
  std::set<MacAddress> online;  // those of `all` online (see counter_table.hpp)
  std::set<MacAddress> hidden;  // devices being removed: their removal deals with their entries
};

// The devices of `manager`, with `hidden` the removals under way. Online is usable in the device
// task's latest IPv4 listing (the flag the online/offline events follow) or in its IPv6 one: a
// device known only over IPv6 must not wait for good. Takes the manager's locks one after the
// other, never together.
KnownDevices known_devices(const DeviceManager& manager, std::set<MacAddress> hidden);

}  // namespace mp

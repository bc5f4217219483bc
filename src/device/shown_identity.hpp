#pragma once

#include <map>
#include <optional>
#include <string>

#include "device/device.hpp"

namespace mp {

// What a device is shown as in the device list, its export and its events.

// Its current IPv4 address, else the latest former one; none for a device never seen with one.
std::optional<Ipv4Address> shown_ipv4(const Device& device);

// Its own host name, else the name bound to its MAC, else "".
std::string shown_hostname(const Device& device,
                           const std::map<MacAddress, std::string>& bound_names);

}  // namespace mp

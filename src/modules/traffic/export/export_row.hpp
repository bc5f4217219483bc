#pragma once

#include <map>
#include <string>

#include "device/device.hpp"
#include "modules/traffic/export/export_device.hpp"

namespace mp {

// The exported row of one device: its own host name, else the bound one, else ""; its current
// IPv4 address, else the last former one, else "0.0.0.0"; the totals as plain 64-bit sums.
ExportDevice make_export_device(const Device& device,
                                const std::map<MacAddress, std::string>& bindings);

}  // namespace mp

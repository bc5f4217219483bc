#pragma once

#include <map>
#include <string>

#include "device/device.hpp"
#include "modules/traffic/export/export_device.hpp"

namespace mp {

// The exported row of one device: its shown host name and IPv4 address ("0.0.0.0" for none),
// its counters and totals.
ExportDevice make_export_device(const Device& device,
                                const std::map<MacAddress, std::string>& bindings);

}  // namespace mp

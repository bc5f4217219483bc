#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "modules/connection/connection_context.hpp"
#include "utils/error.hpp"
#include "web/http_message.hpp"

namespace mp {

// One element of "d" in the devices reply.
struct DeviceConnectionRow {
  std::string mac;
  std::string ip4;
  std::string host;  // the bound hostname, empty when there is none
  std::uint32_t tcp = 0, udp = 0, tcp_est = 0, tcp_tw = 0, tcp_cw = 0, total = 0;
  std::uint64_t last = 0;
};

DeviceConnectionRow build_device_connection_row(const DeviceConnectionStats& device,
                                                const std::map<MacAddress, std::string>& names);

// Rows in ascending order of their address (as a number, first octet most significant),
// stably: rows of one address keep their order.
void sort_device_connection_rows(std::vector<DeviceConnectionRow>& rows);

// GET /api/connection/devices: the last cycle's counts, globally and per device with its bound
// name. Query parameters are not read.
Result<HttpResponse> handle_connection_devices(const ConnectionContext& context);

}  // namespace mp

#pragma once

#include "modules/traffic/traffic_context.hpp"
#include "utils/error.hpp"
#include "web/http_message.hpp"

namespace mp {

// DELETE /api/traffic/devices {"mac"}: forgets a device everywhere the traffic module keeps it
// (history, ring file and its set-aside copies, binding, whitelist entry, scheduled rules, quota,
// last kernel reading, kernel counters and token buckets), then removes it from the device table.
// A device is known when the table holds it or the long-term store keeps history of it
// (holds_device_history); any other MAC gets 404 "Device not found" and nothing is touched. The
// table entry goes last, so a removal that fails part-way can be repeated; meanwhile the device
// is hidden from the traffic cycle (DeviceRemovals), and removals of one MAC run one at a time.
// A 200 means that no file of these steps holds the MAC: each writes its file whenever it may
// still do so (the bindings, whitelist and schedule files always, the quota file whenever its
// store is dirty), not only when memory still held the MAC, which a failed first attempt changed.
// The kernel's rate limit and quota entries belong to the policy engine and stay, and so do the
// counters of a device with a blocking quota (and the cycle's last reading of them), whose
// threshold the engine set from those counters.
Result<HttpResponse> handle_delete_traffic_device(const HttpRequest& request,
                                                  const TrafficContext& traffic);

}  // namespace mp

#pragma once

#include <set>
#include <utility>
#include <vector>

#include "device/device.hpp"
#include "modules/traffic/files/history_load.hpp"

namespace mp {

struct DeviceManager;
class LongTermStore;

// The device side of bringing the stored history back at start-up (with storage on), and to a
// device that was absent then once it returns.

// A device for every loaded ring file that the table does not know yet, with its bound host
// name and the address of its newest record; known devices get the bound name and the address
// too. The router's own MAC is passed over when the manager excludes it.
void restore_devices_from_rings(DeviceManager& manager,
                                const std::vector<RingRestoreEntry>& entries);

// Sets totals, previous totals, last sample time and last-online time of every known device
// with a baseline (its hourly records plus its hour in progress), so totals and rates go on
// from where the previous run left them. A baseline without a device is logged and kept in the
// store's absent_baselines for resume_returned_devices; the history itself stays in the store.
void restore_device_baselines(DeviceManager& manager, LongTermStore& store);

// Run by the traffic cycle, after its accounting and before its accumulator updates: every
// device of the table that has a baseline waiting (it was absent at start-up and is back, or a
// ring file of it was read after start-up) gets the baseline added to its totals and previous
// totals, and the later of the two last-online times; its hour in progress, if any, has the same
// bytes added to its totals and baselines, so it keeps the bytes it counted. The baseline is then
// forgotten and, for one from start-up, "Device {} is back: its totals go on from its stored
// history" logged. A restored hour, recalibrated at its next update, keeps the bytes counted
// before the restart. MACs in `hidden` (removals under way) are passed over. Returns the devices
// of the table but the hidden ones, copied in the same hold of the table, so that no device
// listed has a baseline still waiting.
std::vector<std::pair<MacAddress, Device>> resume_returned_devices(
    DeviceManager& manager, LongTermStore& store, const std::set<MacAddress>& hidden);

// Forgets the hour in progress and the hourly history of the router's own MAC when the options
// exclude it (its file stays as it is): no device of this run can list, count or close it. The
// history of any other MAC stays, also without a device: a device absent at the restart keeps
// it for its return, and a deleted device has none left (its removal rewrote the files).
void drop_excluded_history(const DeviceManager& manager, LongTermStore& store);

// The whole restoration, in order: ring files, devices from them (only when the directory
// could be read), accumulators, baselines, then the drop of the excluded router's history.
// Never fails; faults are logged.
void restore_traffic_history(DeviceManager& manager, LongTermStore& store);

}  // namespace mp

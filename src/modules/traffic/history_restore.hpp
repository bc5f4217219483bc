#pragma once

#include <vector>

#include "modules/traffic/files/history_load.hpp"

namespace mp {

struct DeviceManager;
class LongTermStore;

// The device side of bringing the stored history back at start-up (with storage on).

// A device for every loaded ring file that the table does not know yet, with its bound host
// name and the address of its newest record; known devices get the bound name and the address
// too. The router's own MAC is passed over when the manager excludes it.
void restore_devices_from_rings(DeviceManager& manager,
                                const std::vector<RingRestoreEntry>& entries);

// Sets totals, previous totals, last sample time and last-online time of every known device
// with a baseline (its hourly records plus its hour in progress), so totals and rates go on
// from where the previous run left them. A baseline without a device is logged and skipped.
void restore_device_baselines(DeviceManager& manager, LongTermStore& store);

// Forgets the hour in progress and the hourly history of every MAC the device table does not
// hold (their files stay as they are). Such a MAC has no device to list, count or remove it: an
// hour in progress checkpointed while a removal ran would otherwise be closed by no one, saved
// at every checkpoint and brought back at every start.
void drop_history_without_device(const DeviceManager& manager, LongTermStore& store);

// The whole restoration, in order: ring files, devices from them (only when the directory
// could be read), accumulators, baselines, then the drop of what no device holds. Never fails;
// faults are logged.
void restore_traffic_history(DeviceManager& manager, LongTermStore& store);

}  // namespace mp

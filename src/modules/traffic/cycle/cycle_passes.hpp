#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "device/device.hpp"
#include "modules/traffic/cycle/tick_periods.hpp"
#include "utils/mac.hpp"
#include "utils/repeated_failure_log.hpp"

namespace mp {

class RealtimeStore;
class LongTermStore;

using DeviceList = std::vector<std::pair<MacAddress, Device>>;

// The per-device passes of one traffic cycle over the stores, once the device table holds
// this tick's totals and rates.

// One real-time sample per device in the slot of this second.
void take_realtime_samples(RealtimeStore& store, const DeviceList& devices, std::uint64_t now);

// Adds this tick to every device's hourly accumulator. An accumulator last touched in an
// earlier hour is closed with this tick: its record goes into the device's ring and ring file,
// and a new one starts from the closed one's end (its time and byte totals), so the bytes of
// every second land in exactly one hour. accumulator.json is written after a close (or when
// the tick is the first of a new hour), else when `due.checkpoint_due`; its failures go to
// `save_failures`. The ring files are written with the accumulators unlocked. Blocks on disk:
// run it off the runtime workers.
void update_accumulators(LongTermStore& store, const DeviceList& devices, std::uint64_t now,
                         const TickPeriods& due, RepeatedFailureLog& save_failures);

}  // namespace mp

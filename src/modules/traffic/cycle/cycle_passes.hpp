#pragma once

#include <cstdint>
#include <set>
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

// The disk work an accumulator pass leaves for the storage lane.
struct AccumulatorWrites {
  bool hours_closed = false;  // closed hours wait in the store's unwritten_hours
  bool checkpoint = false;    // accumulator.json is due
  bool after_hour = false;    // ... because an hour closed or this tick began a new hour

  bool any() const { return hours_closed || checkpoint; }
  // Two passes' work as one (the later pass's checkpoint covers the earlier one's).
  AccumulatorWrites& operator|=(const AccumulatorWrites& other);
};

// Adds this tick to every device's hourly accumulator. An accumulator last touched in an
// earlier hour is closed with this tick: its record goes into the device's ring (and the
// store's queue of unwritten hours, for its ring file), and a new one starts from the closed
// one's end (its time and byte totals), so the bytes of every second land in exactly one hour.
// The hour of a device that is not listed (away since start-up; not one in `hidden`, whose
// removal is under way) is closed too once it is over, at the end of that hour, and removed:
// the device's next hour starts when it is back. accumulator.json is due after a close (or when
// the tick is the first of a new hour), else when `due.checkpoint_due`. Touches no file:
// returns the writes owed, for write_accumulators.
AccumulatorWrites update_accumulators(LongTermStore& store, const DeviceList& devices,
                                      std::uint64_t now, const TickPeriods& due,
                                      const std::set<MacAddress>& hidden);

// The writes of one or more accumulator passes, in order: the queued closed hours into their
// ring files, then the checkpoint, whose failures go to `save_failures`. Blocks on disk: the
// traffic module runs it on its storage lane, one at a time.
void write_accumulators(LongTermStore& store, const AccumulatorWrites& writes,
                        RepeatedFailureLog& save_failures);

}  // namespace mp

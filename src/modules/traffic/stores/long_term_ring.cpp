/*
 * Keys a device's hourly records by the clock hour they end in, folded by the ring capacity, and
 * answers whether a new record may take its slot and whether an hour is held.
 */
#include "modules/traffic/stores/long_term_ring.hpp"

#include <algorithm>

#include "modules/traffic/cycle/tick_periods.hpp"

namespace mp {

std::uint64_t ring_slot_key(std::uint64_t ts_end_ms, std::uint32_t capacity) {
  return (ts_end_ms / 3'600'000) % effective_ring_capacity(capacity);
}

std::uint64_t insert_hourly_record(LongTermRing& ring, const HourlyRecord& record) {
  const auto key = ring_slot_key(record.ts_end_ms, ring.capacity);
  ring.slots.insert_or_assign(key, record);
  ring.dirty = true;
  ++ring.revision;
  return key;
}

bool slot_free_for(const LongTermRing& ring, std::uint64_t end_ms) {
  const auto slot = ring.slots.find(ring_slot_key(end_ms, ring.capacity));
  // Whole hours are compared: a held record ending in an earlier clock hour yields, one in the
  // same or a later hour stays.
  return slot == ring.slots.end() || slot->second.ts_end_ms / kMsPerHour < end_ms / kMsPerHour;
}

bool holds_hour_starting(const LongTermRing& ring, std::uint64_t ts_start_ms) {
  return std::any_of(ring.slots.begin(), ring.slots.end(), [&](const auto& slot) {
    return slot.second.ts_end_ms != 0 && slot.second.ts_start_ms == ts_start_ms;
  });
}

}  // namespace mp

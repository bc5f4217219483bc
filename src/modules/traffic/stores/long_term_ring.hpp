#pragma once

#include <cstdint>
#include <map>

#include "modules/traffic/stores/hourly_record.hpp"

namespace mp {

// A capacity of 0 (in a file header or the store settings) stands for this many slot keys.
inline constexpr std::uint32_t kDefaultRingCapacity = 3600;

// Slot keys given to new rings: one year of hours.
inline constexpr std::uint32_t kLongTermCapacity = 8760;

inline std::uint32_t effective_ring_capacity(std::uint32_t capacity) {
  return capacity == 0 ? kDefaultRingCapacity : capacity;
}

// The hourly history of one device, mirrored on disk by its ring file.
struct LongTermRing {
  // Slot key -> record, ascending: files are written in this order without sorting.
  std::map<std::uint64_t, HourlyRecord> slots;
  std::uint32_t capacity = kDefaultRingCapacity;  // never 0
  // Holds changes the ring file may not have yet.
  bool dirty = false;
  // Bumped on every change, so a flush that wrote a copy clears `dirty` only when nothing came
  // in after its copy.
  std::uint64_t revision = 0;
};

// (ts_end_ms / 3600000) mod capacity: the hour since the epoch in which the record ends, folded.
std::uint64_t ring_slot_key(std::uint64_t ts_end_ms, std::uint32_t capacity);

// Puts a closed hour into the ring under its slot key (replacing what was there) and marks the
// ring dirty. Returns the key. Callers check slot_free_for first.
std::uint64_t insert_hourly_record(LongTermRing& ring, const HourlyRecord& record);

// Whether a record ending at `end_ms` may take its slot in the ring: the slot is empty, or holds
// a record a whole ring older (the ring's wrap). A record ending in the same clock hour or a
// later one stays: a wall clock behind the history (a router without a clock chip before its
// clock is set, a clock stepped back) would otherwise close an hour over a later one.
bool slot_free_for(const LongTermRing& ring, std::uint64_t end_ms);

// Whether the ring holds the hour that started at `ts_start_ms`.
bool holds_hour_starting(const LongTermRing& ring, std::uint64_t ts_start_ms);

}  // namespace mp

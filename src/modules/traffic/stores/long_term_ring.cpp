#include "modules/traffic/stores/long_term_ring.hpp"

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

}  // namespace mp

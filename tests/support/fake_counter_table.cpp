/*
 * Fakes the counter table with an in-memory map of entries keyed by MAC. io() returns callbacks
 * that capture this, so the fake must outlive them. Each callback first runs before_call(), which
 * refills the table with forged strangers when spray is set. Tests steer races and failures
 * through policies, capacity, counted_before_delete and taken_back.
 */
#include "support/fake_counter_table.hpp"

namespace mp::test {
namespace {

// What a forged frame left in its entry.
TrafficCounters forged_counts() {
  TrafficCounters counters{};
  counters.lan_tx_bytes = 60;
  return counters;
}

}  // namespace

CounterTableIo FakeCounterTable::io() {
  CounterTableIo io;
  io.capacity = capacity;
  io.create = [this](const MacAddress& mac) -> Result<NewKey> {
    before_call(true);
    // Checked in order: present first, then no_room at capacity, then inserted with zero counts.
    if (entries.contains(mac)) return NewKey::present;
    if (entries.size() >= capacity) return NewKey::no_room;
    entries.emplace(mac, TrafficCounters{});
    return NewKey::inserted;
  };
  io.remove_unless_policy =
      [this](const MacAddress& mac) -> Result<std::optional<TrafficCounters>> {
    before_call(false);
    // A MAC with a policy or without an entry is left alone and yields nullopt.
    if (policies.contains(mac) || !entries.contains(mac)) return std::nullopt;
    if (const auto late = counted_before_delete.find(mac); late != counted_before_delete.end()) {
      count(mac, late->second);
    }
    const TrafficCounters last = entries.at(mac);
    entries.erase(mac);
    deleted.push_back(mac);
    just_deleted_ = true;
    // For each of the taken_back deletes, a stranger takes the freed slot at once.
    if (taken_back > 0) {
      --taken_back;
      entries.emplace(next_forged(), forged_counts());
    }
    return last;
  };
  io.policy_macs = [this]() -> Result<std::set<MacAddress>> {
    before_call(false);
    if (policies_unreadable)
      return fail("look up a key of map WEMB_QUOTA_LIM: Bad file descriptor");
    return policies;
  };
  io.read = [this]() -> Result<TrafficSnapshot> {
    before_call(false);
    ++reads;
    return entries;
  };
  return io;
}

void FakeCounterTable::count(const MacAddress& mac, const TrafficCounters& bytes) {
  auto entry = entries.find(mac);
  if (entry == entries.end()) {
    // A new MAC finds no slot in a full table, and its bytes are dropped.
    if (entries.size() >= capacity) return;
    entry = entries.emplace(mac, TrafficCounters{}).first;
  }
  entry->second.lan_tx_bytes += bytes.lan_tx_bytes;
  entry->second.lan_rx_bytes += bytes.lan_rx_bytes;
  entry->second.wan_tx_bytes += bytes.wan_tx_bytes;
  entry->second.wan_rx_bytes += bytes.wan_rx_bytes;
}

void FakeCounterTable::add_strangers(std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) entries.emplace(next_forged(), forged_counts());
}

void FakeCounterTable::fill_with_strangers() {
  if (entries.size() < capacity) add_strangers(capacity - entries.size());
}

void FakeCounterTable::before_call(bool creating) {
  // A create straight after a delete is spared the spray so that it can use the freed slot; any
  // call clears the flag.
  if (spray && !(creating && just_deleted_)) fill_with_strangers();
  just_deleted_ = false;
}

MacAddress FakeCounterTable::next_forged() {
  // The counter goes big-endian into the last four bytes: n = 258 gives 02:ff:00:00:01:02.
  const std::uint32_t n = forged_++;
  return {0x02,
          0xff,
          static_cast<std::uint8_t>(n >> 24),
          static_cast<std::uint8_t>(n >> 16),
          static_cast<std::uint8_t>(n >> 8),
          static_cast<std::uint8_t>(n)};
}

}  // namespace mp::test

#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <vector>

#include "ebpf/dataplane_records.hpp"
#include "modules/traffic/cycle/counter_table.hpp"
#include "modules/traffic/stores/traffic_snapshot.hpp"
#include "utils/mac.hpp"

namespace mp::test {

// The kernel's counter table and policy maps in memory, for the keeper and the traffic cycle
// without a data plane. io() is bound to this object: it must outlive the io.
struct FakeCounterTable {
  std::uint32_t capacity = WEMB_DEVICE_ENTRIES;
  TrafficSnapshot entries;
  std::set<MacAddress> policies;
  bool policies_unreadable = false;
  // A guest forging MACs: this many of the entries deleted next are taken back at once, each
  // under a new MAC, before anything else can have them.
  std::size_t taken_back = 0;
  // A guest forging MACs as fast as the kernel takes them: before each call to the table, any
  // room is filled with new MACs, except the room a delete freed when the call right after it
  // is a create.
  bool spray = false;
  std::vector<MacAddress> deleted;
  // Traffic the kernel counts into an entry after the cycle read the table and before the
  // keeper deletes the entry: added to it at the delete.
  std::map<MacAddress, TrafficCounters> counted_before_delete;
  // The readings of the whole table made through io().read (the claims' own).
  std::size_t reads = 0;

  CounterTableIo io();
  // Adds `count` entries of MACs 02:ff:<n> that are no device, as forged frames leave them.
  void add_strangers(std::size_t count);
  // Fills the table up to its capacity with them.
  void fill_with_strangers();
  bool has(const MacAddress& mac) const { return entries.contains(mac); }
  // What the classifier does with `mac`'s traffic: adds it to the MAC's entry, made when there
  // is room; without an entry and without room it goes uncounted.
  void count(const MacAddress& mac, const TrafficCounters& bytes);

 private:
  std::uint32_t forged_ = 0;
  bool just_deleted_ = false;
  MacAddress next_forged();
  // What the spray does before a call (`creating`: the call is a create).
  void before_call(bool creating);
};

}  // namespace mp::test

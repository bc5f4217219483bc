#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>

#include "ebpf/map_view.hpp"
#include "modules/traffic/stores/traffic_snapshot.hpp"
#include "utils/error.hpp"
#include "utils/guarded.hpp"
#include "utils/mac.hpp"
#include "utils/repeated_failure_log.hpp"
#include "utils/repeated_warning_log.hpp"

namespace mp {

// The kernel makes a counter entry (WEMB_TRAFFIC) for every unicast MAC it counts and never
// removes one, and a full table leaves every MAC without an entry uncounted, its quota judged
// on a total of 0. A LAN guest that forges source MACs would fill the table, so the traffic
// cycle keeps it: every device the table knows and every MAC with a policy gets an entry, made
// by the daemon when it has none, and the entries of other MACs ("strangers") are deleted,
// the oldest first when a device needs room, and any of them once it has stayed a stranger
// for a grace period in which the device table could have learnt it.

// What the keeper needs of the kernel.
struct CounterTableIo {
  std::uint32_t capacity = 0;  // entries the table holds at most
  // Gives `mac` an entry of zero counters unless it has one: an entry the kernel made
  // meanwhile keeps its counts.
  std::function<Result<NewKey>(const MacAddress&)> create;
  // Deletes the entry of a stranger unless the MAC has a policy by now (one applied since the
  // pass read them); true when it was deleted.
  std::function<Result<bool>(const MacAddress&)> remove_stranger;
  // The MACs with a rate limit or quota thresholds in the kernel's policy maps.
  std::function<Result<std::set<MacAddress>>()> policy_macs;
};

// Traffic cycles (seconds) a stranger keeps its entry: three refreshes of the device task.
inline constexpr std::uint64_t kStrangerGraceCycles = 90;

// The keeper's memory between cycles. Not thread-safe: the traffic cycle is its one owner.
class CounterTableKeeper {
 public:
  CounterTableKeeper();

  // One pass, run by the traffic cycle after its accounting. `reading` is the cycle's reading
  // of the table, `devices` the device table's MACs taken after the accounting, `hidden` the
  // devices being removed (their removal deals with their entries). A deleted stranger's
  // baseline goes from `baselines` with it, so a MAC that later becomes a device is counted
  // from its new entry's start, and a device's entry and baseline are never touched. A full
  // table is logged as a warning, repeats counted; the result is the reason health gives while
  // it lasts, none while the table has room.
  std::optional<std::string> keep(const CounterTableIo& io, const TrafficSnapshot& reading,
                                  const std::set<MacAddress>& devices,
                                  const std::set<MacAddress>& hidden,
                                  Guarded<TrafficSnapshot>& baselines,
                                  RepeatedWarningLog::Clock::time_point now);

 private:
  // Deletes the entries of `strangers` (those the kernel still has and no policy claims);
  // returns how many went.
  std::size_t reclaim(const CounterTableIo& io, const std::vector<MacAddress>& strangers,
                      std::vector<MacAddress>& deleted, std::string& failure);
  // The `count` strangers seen longest.
  std::vector<MacAddress> oldest_strangers(std::size_t count) const;

  std::map<MacAddress, std::uint64_t> stranger_since_;  // the pass that first found it a stranger
  std::uint64_t passes_ = 0;
  RepeatedWarningLog full_table_;
  RepeatedFailureLog failures_;
};

}  // namespace mp

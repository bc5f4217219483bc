#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "ebpf/dataplane_records.hpp"
#include "ebpf/map_view.hpp"
#include "modules/traffic/cycle/known_devices.hpp"
#include "modules/traffic/stores/traffic_snapshot.hpp"
#include "utils/error.hpp"
#include "utils/guarded.hpp"
#include "utils/mac.hpp"
#include "utils/repeated_failure_log.hpp"
#include "utils/repeated_warning_log.hpp"

namespace mp {

// The kernel makes a counter entry (WEMB_TRAFFIC) for every unicast MAC it counts and never
// removes one, and a full table leaves every MAC without an entry uncounted, its quota judged
// on a total of 0. A LAN guest that forges source MACs fills the table, and so do more devices
// than it holds (a guest network over months, devices that change their MACs, every one kept
// by the device table), so the traffic cycle keeps it.
//
// Who gets an entry, made by the daemon when the MAC has none, in this order:
//   1. every MAC with a policy (a rate limit or quota thresholds in the kernel), device or not;
//   2. every online device: one whose state in the device task's latest IPv4 or IPv6 neighbour
//      listing is usable (the online/offline events follow IPv4 alone: a device known only over
//      IPv6 would otherwise never be online here, and wait for good in a full table);
//   3. every other device, while there is room.
// How each kind of holder gives its entry back:
//   - a stranger (a MAC that is no device and has no policy): once it has stayed a stranger
//     for a grace period in which the device table could have learnt it, or at once, the one
//     seen longest first, when any MAC above needs room;
//   - a device without a policy whose counts stand still (its counters in this cycle's reading
//     are those of the last one): when a MAC with a policy or an online device needs room and
//     no stranger is left, the one whose counts have stood still longest first;
//   - a device without a policy whose counts move (they changed since the last reading, or its
//     entry is new): only when a MAC with a policy needs room and no entry stands still;
//   - a MAC with a policy: never while it has one.
// A device that gives its entry back loses its baseline as a stranger does: its totals stay,
// and its next traffic counts from the start of its next entry. The entry's counts are read
// with its delete, so what the kernel counted after the cycle's reading still reaches them.
//
// A MAC given a policy claims its entry at once, in the apply that gives it (claim_for_policies,
// through SharedCounterTable), taking room as a pass does for a MAC with a policy: a pass may be
// up to a second away, and until then its traffic would pass its quota uncounted.
//
// A guest forging MACs fast enough takes any entry the moment it is freed. So each delete is
// followed at once by the create of a MAC still waiting, leaving the guest one call to win, and
// holders are taken one by one until every MAC waiting has its entry or no holder is left. A
// freed entry the guest won went to a MAC no reading has shown yet: when the strangers known
// run out, the table is read again to find it. Once the guest has won the last eight freed
// entries in a row, no device gives its entry (it would go to the guest as well); once it has
// won the last 256, nothing more is deleted until the next pass or claim.

// What the keeper needs of the kernel.
struct CounterTableIo {
  std::uint32_t capacity = 0;  // entries the table holds at most
  // Gives `mac` an entry of zero counters unless it has one: an entry the kernel made
  // meanwhile keeps its counts.
  std::function<Result<NewKey>(const MacAddress&)> create;
  // Deletes the entry of `mac` unless the MAC has a policy by now (one applied since the pass
  // read them); the entry's counts at the delete when it was deleted, nothing when it is kept
  // or there was none.
  std::function<Result<std::optional<TrafficCounters>>(const MacAddress&)> remove_unless_policy;
  // The MACs with a rate limit or quota thresholds in the kernel's policy maps.
  std::function<Result<std::set<MacAddress>>()> policy_macs;
  // Every entry of the table as it is now: a claim's own reading, between the cycle's.
  std::function<Result<TrafficSnapshot>()> read;
};

// A device whose entry a pass deleted: its counts at the delete and its baseline then (zero
// when it had none). The bytes between them are the device's last delta from that entry.
struct GivenBackEntry {
  MacAddress mac{};
  TrafficCounters baseline{};
  TrafficCounters last{};
};

// What a pass leaves: the reason health gives while the table's problem lasts, and the
// devices whose entries went.
struct CounterTablePass {
  std::optional<std::string> problem;
  std::vector<GivenBackEntry> given_back;
};

// An entry a claim deleted, with its counts at the delete; its baseline is the cycle's to find.
struct ClaimedEntry {
  MacAddress mac{};
  TrafficCounters last{};
};

// What a claim for MACs about to get a policy did: the entries it deleted to make room, the
// claimants still without an entry (none could be made: see claim_for_policies), and then the
// reason health gives for them.
struct PolicyClaim {
  std::vector<ClaimedEntry> deleted;
  std::vector<MacAddress> left;
  std::optional<std::string> problem;
};

// Traffic cycles (seconds) a stranger keeps its entry: three refreshes of the device task.
inline constexpr std::uint64_t kStrangerGraceCycles = 90;

// The keeper's memory between cycles. Not thread-safe: SharedCounterTable runs its passes and
// claims one at a time.
class CounterTableKeeper {
 public:
  CounterTableKeeper();

  // One pass, run by the traffic cycle after its accounting; `reading` is the cycle's reading
  // of the table. A deleted entry's baseline goes from `baselines` with it; a device's is
  // given back with the entry's last counts, for the cycle to account. The table's problem is
  // logged as a warning, repeats counted, while the table is full and either holds a
  // stranger's entry or leaves a MAC with a policy or an online device without one; the MACs
  // with a policy it leaves so are named.
  CounterTablePass keep(const CounterTableIo& io, const TrafficSnapshot& reading,
                        const KnownDevices& devices, Guarded<TrafficSnapshot>& baselines,
                        RepeatedWarningLog::Clock::time_point now);

  // Gives each of `claimants`, the MACs an apply is about to give a policy, an entry now, making
  // room in a full table as a pass does for a MAC with a policy (a stranger's entry, the one
  // seen longest first; then a device's without a policy, counts still longest first). No
  // claimant gives its entry to another, nor a MAC with a policy or a device in `hidden`. The
  // table is read (io.read) only when a claimant finds no room. A claimant is left without an
  // entry when the table holds only MACs with a policy and devices being removed, when the
  // policy maps cannot be read (a stranger cannot be told from a MAC with a quota), or when a
  // guest forging MACs wins the room of more deletes than the claim may make (devices keep their
  // entries once it won eight freed ones in a row, and deletes end once it won 256); the passes
  // go on claiming for it. Those left are logged as a warning naming them, repeats counted.
  PolicyClaim claim_for_policies(const CounterTableIo& io, const KnownDevices& devices,
                                 const std::set<MacAddress>& claimants,
                                 RepeatedWarningLog::Clock::time_point now);

 private:
  struct Pass;
  enum class Takes { strangers, still_devices, any_device };

  // Gives `macs` entries, making room by deleting what `takes` allows, one holder at a time;
  // returns those left without one.
  std::vector<MacAddress> claim(const CounterTableIo& io, const std::vector<MacAddress>& macs,
                                Takes takes, Pass& pass);
  // The next entry to delete for a claim: the stranger seen longest, reading the table again
  // when the known ones ran out after a freed entry was taken, then a device `takes` allows
  // unless the guest won the last eight freed entries in a row.
  std::optional<MacAddress> next_holder(const CounterTableIo& io, Takes takes, Pass& pass);
  // Deletes the entry of `mac` unless a policy claims it by now; whether it went.
  bool take_entry(const CounterTableIo& io, const MacAddress& mac, Pass& pass);
  // Deletes the entries of `holders` (unless a policy claims one by now).
  void reclaim(const CounterTableIo& io, const std::vector<MacAddress>& holders, Pass& pass);
  // The known strangers, seen longest first.
  std::vector<MacAddress> oldest_strangers() const;
  // Takes the strangers of `reading` (no device, no policy, not being removed) as the ones
  // known; one seen for the first time counts as seen since pass `first_seen`.
  void note_strangers(const TrafficSnapshot& reading, const KnownDevices& devices,
                      const std::set<MacAddress>& with_policy, std::uint64_t first_seen);
  // Notes which entries of `reading` moved since the last one.
  void note_motion(const TrafficSnapshot& reading);

  // Per MAC of the last reading: its counters then and the pass since which they stand still.
  struct Motion {
    TrafficCounters counters{};
    std::uint64_t still_since = 0;
  };

  std::map<MacAddress, std::uint64_t> stranger_since_;  // the pass that first found it a stranger
  std::map<MacAddress, Motion> motion_;
  std::uint64_t passes_ = 0;
  RepeatedWarningLog full_table_;
  RepeatedFailureLog failures_;
};

}  // namespace mp

#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "ebpf/counter_claims.hpp"
#include "modules/traffic/cycle/counter_table.hpp"
#include "modules/traffic/cycle/known_devices.hpp"
#include "modules/traffic/stores/traffic_snapshot.hpp"
#include "utils/error.hpp"
#include "utils/guarded.hpp"
#include "utils/repeated_warning_log.hpp"

namespace mp {

struct DeviceManager;
class DeviceRemovals;

// The kernel's counter table as its two users share it: the traffic cycle, whose passes keep
// it, and the policy engine, whose applies claim the entries of the MACs they give a policy.
// One lock makes them take turns: a pass's "no policy, so delete" cannot fall between an apply's
// reading of a WAN total and its writing of the threshold on it, nor a device removal's
// "no blocking quota, so delete" (hold_for_removal). The lock is held for map operations only (a
// pass, a claim with the apply's map writes, the cycle's reading, a removal's delete), never across
// a command or a disk write.
//
// A claim's deletes fall between the cycle's steps, and the bytes a device's entry counted up
// to its delete are still the device's: the claim keeps each delete with the entry's counts
// then, and the cycle takes them, under the lock, at its next reading or its next pass,
// whichever comes first. No accounting has moved the entry's baseline since its delete, so the
// bytes given back are its counts less that baseline, which then goes: the MAC's next entry
// counts from nothing.
//
// The table's problem, the reason health gives, is written under the lock by the passes and
// by a claim that leaves a MAC without an entry, so that an older pass's reason never hides a
// newer claim's.
//
// Lock order: the lock, then the baselines or the problem. The devices a claim needs are read
// before it.
class SharedCounterTable final : public CounterClaims {
 public:
  // `devices` gives the devices as a claim needs them (the device table, those being removed);
  // `problem` is where the table's problem is kept for health.
  SharedCounterTable(CounterTableIo io, std::function<KnownDevices()> devices,
                     SharedGuarded<std::optional<std::string>> problem =
                         make_shared_guarded<std::optional<std::string>>());

  // The cycle's reading of the table by `read`, with the entries claims deleted before it:
  // each is given back in `given_back` against its baseline in `baselines`, which goes.
  Result<TrafficSnapshot> read(const std::function<Result<TrafficSnapshot>()>& read,
                               Guarded<TrafficSnapshot>& baselines,
                               std::vector<GivenBackEntry>& given_back);

  // A keeper pass (CounterTableKeeper::keep) over the cycle's reading, its problem kept for
  // health; the entries claims deleted since that reading come first in its `given_back`.
  CounterTablePass keep(const TrafficSnapshot& reading, const KnownDevices& devices,
                        Guarded<TrafficSnapshot>& baselines,
                        RepeatedWarningLog::Clock::time_point now);

  std::unique_lock<std::mutex> claim(const std::set<MacAddress>& macs) override;

  // Holds passes and claims off while a device removal decides whether the counters of `mac` go,
  // and deletes them: no apply then reads a WAN total in between. The entries claims deleted
  // from the device and not yet given back go now, with their baseline in `baselines`: the bytes
  // they counted belong to the life being removed, not to the one the device may start next.
  std::unique_lock<std::mutex> hold_for_removal(const MacAddress& mac,
                                                Guarded<TrafficSnapshot>& baselines);

 private:
  // The deletes of claims not yet taken, given back against `baselines`; under the lock.
  void give_back_claimed(Guarded<TrafficSnapshot>& baselines,
                         std::vector<GivenBackEntry>& given_back);

  std::mutex mutex_;
  const CounterTableIo io_;
  const std::function<KnownDevices()> devices_;
  const SharedGuarded<std::optional<std::string>> problem_;
  CounterTableKeeper keeper_;
  std::vector<ClaimedEntry> claimed_;  // deleted by claims, not yet taken by the cycle
};

// The table behind `io` shared by the traffic cycle and the claims, which see the devices of
// `manager` with the removals under way in `removals`; its problem is kept in `problem`.
std::shared_ptr<SharedCounterTable> share_counter_table(
    CounterTableIo io, std::shared_ptr<const DeviceManager> manager,
    std::shared_ptr<const DeviceRemovals> removals,
    SharedGuarded<std::optional<std::string>> problem);

}  // namespace mp

/*
 * Makes the traffic cycle's reads and passes, the policy engine's claims and device removals take
 * turns on one mutex around a CounterTableKeeper. Entries a claim deletes wait in claimed_ until
 * the cycle's next read or pass hands them back as GivenBackEntry records against their baselines,
 * which are then erased; a removal that comes first drops them with their baseline instead.
 */
#include "modules/traffic/cycle/shared_counter_table.hpp"

#include <utility>
#include <vector>

#include "device/device_manager.hpp"
#include "modules/traffic/stores/device_removals.hpp"

namespace mp {

SharedCounterTable::SharedCounterTable(CounterTableIo io, std::function<KnownDevices()> devices,
                                       SharedGuarded<std::optional<std::string>> problem)
    : io_(std::move(io)), devices_(std::move(devices)), problem_(std::move(problem)) {}

Result<TrafficSnapshot> SharedCounterTable::read(
    const std::function<Result<TrafficSnapshot>()>& read, Guarded<TrafficSnapshot>& baselines,
    std::vector<GivenBackEntry>& given_back) {
  std::lock_guard lock(mutex_);
  // Claims made before this reading are handed over first, so the cycle accounts their last counts
  // together with this reading.
  give_back_claimed(baselines, given_back);
  return read();
}

CounterTablePass SharedCounterTable::keep(const TrafficSnapshot& reading,
                                          const KnownDevices& devices,
                                          Guarded<TrafficSnapshot>& baselines,
                                          RepeatedWarningLog::Clock::time_point now) {
  std::lock_guard lock(mutex_);
  std::vector<GivenBackEntry> claimed;
  // Deletes made by claims since the cycle's reading are taken before the pass runs, then put
  // ahead of the pass's own given-back entries.
  give_back_claimed(baselines, claimed);
  CounterTablePass pass = keeper_.keep(io_, reading, devices, baselines, now);
  // Every pass replaces the kept problem with its own, whether it has one or not.
  problem_->replace(pass.problem);
  if (!claimed.empty()) {
    claimed.insert(claimed.end(), std::make_move_iterator(pass.given_back.begin()),
                   std::make_move_iterator(pass.given_back.end()));
    pass.given_back = std::move(claimed);
  }
  return pass;
}

std::unique_lock<std::mutex> SharedCounterTable::claim(const std::set<MacAddress>& macs) {
  // Read before the lock, as the lock order requires, because known_devices takes the device
  // manager's locks.
  const KnownDevices devices = devices_();
  std::unique_lock lock(mutex_);
  PolicyClaim claimed =
      keeper_.claim_for_policies(io_, devices, macs, RepeatedWarningLog::Clock::now());
  claimed_.insert(claimed_.end(), claimed.deleted.begin(), claimed.deleted.end());
  // A claim with room for all leaves the problem to the next pass.
  if (claimed.problem) problem_->replace(std::move(claimed.problem));
  // The lock goes back to the caller still held, so the apply's map writes follow the claim under
  // the same turn.
  return lock;
}

std::unique_lock<std::mutex> SharedCounterTable::hold_for_removal(
    const MacAddress& mac, Guarded<TrafficSnapshot>& baselines) {
  std::unique_lock lock(mutex_);
  // erase_if returns how many it removed, so the baseline is erased only when a claim had deleted
  // this MAC's entry.
  if (std::erase_if(claimed_, [&mac](const ClaimedEntry& entry) { return entry.mac == mac; }) > 0) {
    std::lock_guard baselines_lock(baselines.mutex);
    baselines.value.erase(mac);
  }
  return lock;
}

void SharedCounterTable::give_back_claimed(Guarded<TrafficSnapshot>& baselines,
                                           std::vector<GivenBackEntry>& given_back) {
  if (claimed_.empty()) return;
  std::lock_guard lock(baselines.mutex);
  for (const ClaimedEntry& entry : claimed_) {
    // A MAC whose entry two claims deleted: the second entry was made after the first delete,
    // from nothing, and the baseline went with the first.
    const auto baseline = baselines.value.find(entry.mac);
    given_back.push_back({entry.mac,
                          baseline == baselines.value.end() ? TrafficCounters{} : baseline->second,
                          entry.last});
    if (baseline != baselines.value.end()) baselines.value.erase(baseline);
  }
  claimed_.clear();
}

std::shared_ptr<SharedCounterTable> share_counter_table(
    CounterTableIo io, std::shared_ptr<const DeviceManager> manager,
    std::shared_ptr<const DeviceRemovals> removals,
    SharedGuarded<std::optional<std::string>> problem) {
  return std::make_shared<SharedCounterTable>(
      std::move(io),
      [manager = std::move(manager), removals = std::move(removals)] {
        // Each claim asks the manager and the removals afresh, so it sees the device table and the
        // removals under way at that moment.
        return known_devices(*manager, removals->hidden());
      },
      std::move(problem));
}

}  // namespace mp

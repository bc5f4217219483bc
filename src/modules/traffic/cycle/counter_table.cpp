#include "modules/traffic/cycle/counter_table.hpp"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "device/device_task.hpp"
#include "utils/log.hpp"
#include "utils/sorted_walk.hpp"

namespace mp {
namespace {

// A guest forging MACs takes an entry the moment one is freed, so each delete is followed at
// once by a claimant's create: the guest can only win the one call in between, and a claimant
// that loses it takes the next holder. Bounds on that work, per pass and per claim, for a guest
// that wins every time: deletes, twice the table's capacity (room for every MAC it holds, and
// as much again for the guest); readings of the table made to find the strangers that took
// freed entries.
constexpr std::size_t kDeletesPerEntry = 2;
constexpr int kFreshReadings = 8;
// Freed entries lost in a row to the guest, after which no device gives its entry any more: a
// guest that wins every freed entry would take each device's too, and no claimant would gain.
constexpr std::size_t kLostBeforeDevicesKeepTheirs = 8;
// ... and after which nothing more is deleted: each delete would only swap one of the guest's
// MACs for another, while applies and removals wait for the table's lock.
constexpr std::size_t kLostBeforeDeletesEnd = 256;

constexpr const char* kFullTable = "The counter table is full";
constexpr const char* kPolicyWithoutEntry = "MACs given a policy without an entry";

// The kernel counts no group MAC (nor the all-zero one): an entry for one would never move.
bool countable(const MacAddress& mac) {
  return (mac[0] & 1) == 0 && mac != MacAddress{};
}

bool same_counters(const TrafficCounters& a, const TrafficCounters& b) {
  return std::memcmp(&a, &b, sizeof a) == 0;
}

void note_failure(std::string& failure, const Error& error, std::string_view what) {
  if (failure.empty()) failure = fmt::format("{}: {}", what, format_error_inline(error));
}

std::string mac_list(const std::vector<MacAddress>& macs) {
  std::string text;
  for (const MacAddress& mac : macs) {
    if (!text.empty()) text += ", ";
    text += format_mac(mac);
  }
  return text;
}

// Gives each of `macs` an entry where there is room; returns those refused for want of it.
std::vector<MacAddress> create_all(const CounterTableIo& io, const std::vector<MacAddress>& macs,
                                   bool& refused, std::string& failure) {
  std::vector<MacAddress> left;
  for (const MacAddress& mac : macs) {
    const auto made = io.create(mac);
    if (!made) {
      note_failure(failure, made.error(),
                   fmt::format("Failed to make a counter entry for {}", format_mac(mac)));
    } else if (*made == NewKey::no_room) {
      refused = true;
      left.push_back(mac);
    }
  }
  return left;
}

}  // namespace

static_assert(kStrangerGraceCycles == 3 * kDeviceTaskPeriod.count());

// One pass's view and outcome.
struct CounterTableKeeper::Pass {
  const TrafficSnapshot& reading;
  const KnownDevices& devices;
  const std::set<MacAddress>& with_policy;
  bool may_delete = false;
  bool refused = false;
  std::string failure;  // the pass's first; one line per pass keeps a run of them one run
  // The pass a stranger first found by a reading of this pass or claim counts as seen since.
  std::uint64_t first_seen = 0;
  std::size_t deletes_left = 0;
  int readings_left = kFreshReadings;
  // Room was taken since the table's last reading (a claimant found none right after a
  // delete): by a MAC that reading does not hold, a guest's new one most likely.
  bool room_taken = false;
  // Freed entries in a row that a claimant found taken right after their delete.
  std::size_t lost_in_a_row = 0;
  std::vector<std::pair<MacAddress, TrafficCounters>> deleted{};  // with its last counts
  // The known strangers, seen longest first, made when a claim first needs them and again after
  // each reading; `next_stranger` is the first not taken yet.
  std::optional<std::vector<MacAddress>> strangers{};
  std::size_t next_stranger = 0;
  // The devices without a policy that may give their entries back, counts still longest
  // first, made when a claim first needs them; `next_giver` is the first not taken yet.
  std::optional<std::vector<std::pair<std::uint64_t, MacAddress>>> givers{};
  std::size_t next_giver = 0;
};

CounterTableKeeper::CounterTableKeeper()
    : full_table_(logging::kMonitorTraffic),
      failures_(logging::kMonitorTraffic, "The counter table is kept again") {}

CounterTablePass CounterTableKeeper::keep(const CounterTableIo& io, const TrafficSnapshot& reading,
                                          const KnownDevices& devices,
                                          Guarded<TrafficSnapshot>& baselines,
                                          RepeatedWarningLog::Clock::time_point now) {
  ++passes_;
  note_motion(reading);
  std::string policy_failure;
  const auto policies = io.policy_macs();
  if (!policies) {
    note_failure(policy_failure, policies.error(),
                 "Failed to read the policy maps for the counter table");
  }
  const auto kept_for = [&](const MacAddress& mac) {
    return countable(mac) && !devices.hidden.contains(mac);
  };
  std::set<MacAddress> with_policy;
  if (policies) {
    for (const MacAddress& mac : *policies) {
      if (kept_for(mac)) with_policy.insert(mac);
    }
  }
  // Without the policies a stranger cannot be told from a MAC with a quota: nothing is deleted.
  Pass pass{.reading = reading,
            .devices = devices,
            .with_policy = with_policy,
            .may_delete = policies.has_value(),
            .failure = std::move(policy_failure),
            .first_seen = passes_,
            .deletes_left = kDeletesPerEntry * io.capacity,
            // Room the reading showed that a claimant then finds taken went to MACs it lacks.
            .room_taken = reading.size() < io.capacity};

  note_strangers(reading, devices, with_policy, passes_);
  const std::size_t stranger_entries = stranger_since_.size();

  std::vector<MacAddress> policy_missing;
  for (const MacAddress& mac : with_policy) {
    if (!reading.contains(mac)) policy_missing.push_back(mac);
  }
  std::vector<MacAddress> online_missing;
  std::vector<MacAddress> other_missing;
  for (const MacAddress& mac : devices.all) {
    if (!kept_for(mac) || with_policy.contains(mac) || reading.contains(mac)) continue;
    (devices.online.contains(mac) ? online_missing : other_missing).push_back(mac);
  }
  const std::vector<MacAddress> policy_left = claim(io, policy_missing, Takes::any_device, pass);
  std::size_t waiting =
      policy_left.size() + claim(io, online_missing, Takes::still_devices, pass).size();
  claim(io, other_missing, Takes::strangers, pass);

  if (pass.may_delete) {
    std::vector<MacAddress> expired;
    for (const auto& [mac, since] : stranger_since_) {
      if (passes_ - since >= kStrangerGraceCycles) expired.push_back(mac);
    }
    reclaim(io, expired, pass);
  }
  CounterTablePass result;
  if (!pass.deleted.empty()) {
    std::lock_guard lock(baselines.mutex);
    for (const auto& [mac, last] : pass.deleted) {
      const auto baseline = baselines.value.find(mac);
      if (devices.all.contains(mac)) {
        result.given_back.push_back(
            {mac, baseline == baselines.value.end() ? TrafficCounters{} : baseline->second, last});
      }
      if (baseline != baselines.value.end()) baselines.value.erase(baseline);
      // An online device that gave its entry back waits for another.
      if (devices.online.contains(mac)) ++waiting;
    }
  }

  if (pass.failure.empty()) {
    failures_.succeeded();
  } else {
    failures_.failed(pass.failure);
  }

  const bool full = pass.refused || reading.size() >= io.capacity;
  if (!full || (stranger_entries == 0 && waiting == 0)) {
    full_table_.close_passed(now);
    return result;
  }
  std::string detail = fmt::format("{} of its {} entries belong to MACs that are no device",
                                   stranger_entries, io.capacity);
  if (waiting > 0) {
    detail += fmt::format("; devices without an entry for want of room: {}", waiting);
  }
  if (!policy_left.empty()) {
    detail += fmt::format("; {}: {}", kPolicyWithoutEntry, mac_list(policy_left));
  }
  if (full_table_.first(kFullTable, now)) {
    logging::get(logging::kMonitorTraffic)->warn("{}: {}", kFullTable, detail);
  }
  result.problem = fmt::format("the counter table is full: {}", detail);
  return result;
}

PolicyClaim CounterTableKeeper::claim_for_policies(const CounterTableIo& io,
                                                   const KnownDevices& devices,
                                                   const std::set<MacAddress>& claimants,
                                                   RepeatedWarningLog::Clock::time_point now) {
  std::vector<MacAddress> wanted;
  for (const MacAddress& mac : claimants) {
    if (countable(mac) && !devices.hidden.contains(mac)) wanted.push_back(mac);
  }
  PolicyClaim result;
  bool refused = false;
  std::string failure;
  result.left = create_all(io, wanted, refused, failure);
  if (!result.left.empty()) {
    const auto reading = io.read();
    if (!reading) {
      note_failure(failure, reading.error(), "Failed to read the counter table for a policy");
    }
    const auto policies = io.policy_macs();
    if (!policies) {
      note_failure(failure, policies.error(),
                   "Failed to read the policy maps for the counter table");
    }
    if (reading && policies) {
      std::set<MacAddress> with_policy = claimants;
      with_policy.insert(policies->begin(), policies->end());
      // A stranger first seen here is one the next pass would find first.
      note_strangers(*reading, devices, with_policy, passes_ + 1);
      Pass pass{.reading = *reading,
                .devices = devices,
                .with_policy = with_policy,
                .may_delete = true,
                .failure = std::move(failure),
                .first_seen = passes_ + 1,
                .deletes_left = kDeletesPerEntry * io.capacity};
      result.left = claim(io, result.left, Takes::any_device, pass);
      for (const auto& [mac, last] : pass.deleted) result.deleted.push_back({mac, last});
      failure = std::move(pass.failure);
    }
  }
  // One run of failures with the passes': the next pass without one ends it.
  if (!failure.empty()) failures_.failed(failure);
  if (!result.left.empty()) {
    // The apply answers with these MACs uncounted: their quotas judge a total of 0 until a
    // pass finds them room.
    const std::string detail = fmt::format("{}: {}", kPolicyWithoutEntry, mac_list(result.left));
    const std::string line = fmt::format("{}: {}", kFullTable, detail);
    if (full_table_.first(line, now)) logging::get(logging::kMonitorTraffic)->warn("{}", line);
    result.problem = fmt::format("the counter table is full: {}", detail);
  }
  return result;
}

std::vector<MacAddress> CounterTableKeeper::claim(const CounterTableIo& io,
                                                  const std::vector<MacAddress>& macs, Takes takes,
                                                  Pass& pass) {
  std::vector<MacAddress> waiting = create_all(io, macs, pass.refused, pass.failure);
  std::size_t next = 0;  // waiting[next] is the next to be given a freed entry
  while (next < waiting.size() && pass.may_delete && pass.deletes_left > 0 &&
         pass.lost_in_a_row < kLostBeforeDeletesEnd) {
    const auto holder = next_holder(io, takes, pass);
    if (!holder) break;
    --pass.deletes_left;
    if (!take_entry(io, *holder, pass)) continue;
    // The freed entry goes to the next claimant with the very next call.
    bool first_call = true;
    while (next < waiting.size()) {
      const MacAddress& mac = waiting[next];
      const auto made = io.create(mac);
      if (!made) {
        note_failure(pass.failure, made.error(),
                     fmt::format("Failed to make a counter entry for {}", format_mac(mac)));
        ++next;
        continue;  // the entry is still free
      }
      if (*made == NewKey::no_room) {
        pass.refused = true;
        pass.room_taken = true;
        if (first_call) ++pass.lost_in_a_row;
        break;
      }
      first_call = false;
      pass.lost_in_a_row = 0;
      ++next;
      // The kernel made the claimant an entry meanwhile, most likely in the freed one; if it was
      // made elsewhere, the freed one is still there for the next claimant, and trying costs one
      // call.
      if (*made == NewKey::inserted) break;
    }
  }
  return {waiting.begin() + static_cast<std::ptrdiff_t>(next), waiting.end()};
}

std::optional<MacAddress> CounterTableKeeper::next_holder(const CounterTableIo& io, Takes takes,
                                                          Pass& pass) {
  for (;;) {
    if (!pass.strangers) {
      pass.strangers = oldest_strangers();
      pass.next_stranger = 0;
    }
    if (pass.next_stranger < pass.strangers->size()) {
      return (*pass.strangers)[pass.next_stranger++];
    }
    // Whatever took a freed entry holds it now: a guest's new MAC is a stranger to take next.
    if (!pass.room_taken || pass.readings_left == 0) break;
    pass.room_taken = false;
    --pass.readings_left;
    const auto reading = io.read();
    if (!reading) {
      note_failure(pass.failure, reading.error(), "Failed to read the counter table again");
      break;
    }
    note_strangers(*reading, pass.devices, pass.with_policy, pass.first_seen);
    pass.strangers.reset();
  }
  if (takes == Takes::strangers || pass.lost_in_a_row >= kLostBeforeDevicesKeepTheirs) {
    return std::nullopt;
  }
  if (!pass.givers) {
    pass.givers.emplace();
    for (const auto& [mac, counters] : pass.reading) {
      if (!pass.devices.all.contains(mac) || pass.with_policy.contains(mac) ||
          pass.devices.hidden.contains(mac)) {
        continue;
      }
      const auto motion = motion_.find(mac);
      pass.givers->emplace_back(motion == motion_.end() ? passes_ : motion->second.still_since,
                                mac);
    }
    std::sort(pass.givers->begin(), pass.givers->end(), [](const auto& a, const auto& b) {
      return a.first != b.first ? a.first < b.first : mac_less(a.second, b.second);
    });
  }
  if (pass.next_giver == pass.givers->size()) return std::nullopt;
  const auto& [still_since, mac] = (*pass.givers)[pass.next_giver];
  if (takes == Takes::still_devices && still_since == passes_) return std::nullopt;  // it moves
  ++pass.next_giver;
  return mac;
}

bool CounterTableKeeper::take_entry(const CounterTableIo& io, const MacAddress& mac, Pass& pass) {
  const auto gone = io.remove_unless_policy(mac);
  if (!gone) {
    note_failure(pass.failure, gone.error(),
                 fmt::format("Failed to delete the counter entry of {}", format_mac(mac)));
    return false;
  }
  stranger_since_.erase(mac);
  if (!*gone) return false;
  motion_.erase(mac);
  pass.deleted.emplace_back(mac, **gone);
  return true;
}

void CounterTableKeeper::reclaim(const CounterTableIo& io, const std::vector<MacAddress>& holders,
                                 Pass& pass) {
  for (const MacAddress& mac : holders) take_entry(io, mac, pass);
}

std::vector<MacAddress> CounterTableKeeper::oldest_strangers() const {
  std::vector<std::pair<std::uint64_t, MacAddress>> by_age;
  by_age.reserve(stranger_since_.size());
  for (const auto& [mac, since] : stranger_since_) by_age.emplace_back(since, mac);
  std::sort(by_age.begin(), by_age.end(), [](const auto& a, const auto& b) {
    return a.first != b.first ? a.first < b.first : mac_less(a.second, b.second);
  });
  std::vector<MacAddress> oldest;
  oldest.reserve(by_age.size());
  for (const auto& [since, mac] : by_age) oldest.push_back(mac);
  return oldest;
}

void CounterTableKeeper::note_strangers(const TrafficSnapshot& reading, const KnownDevices& devices,
                                        const std::set<MacAddress>& with_policy,
                                        std::uint64_t first_seen) {
  std::map<MacAddress, std::uint64_t> strangers;
  for (const auto& [mac, counters] : reading) {
    if (devices.all.contains(mac) || with_policy.contains(mac) || devices.hidden.contains(mac)) {
      continue;
    }
    const auto seen = stranger_since_.find(mac);
    strangers.emplace_hint(strangers.end(), mac,
                           seen == stranger_since_.end() ? first_seen : seen->second);
  }
  // Only MACs of this reading: a MAC that became a device or lost its entry is forgotten.
  stranger_since_ = std::move(strangers);
}

void CounterTableKeeper::note_motion(const TrafficSnapshot& reading) {
  std::map<MacAddress, Motion> motion;
  auto before = motion_.begin();
  for (const auto& [mac, counters] : reading) {
    before = seek_forward(motion_, before, mac);
    const bool still = before != motion_.end() && before->first == mac &&
                       same_counters(before->second.counters, counters);
    motion.emplace_hint(motion.end(), mac,
                        Motion{counters, still ? before->second.still_since : passes_});
  }
  motion_ = std::move(motion);
}

}  // namespace mp

#include "modules/traffic/cycle/counter_table.hpp"

#include <algorithm>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "device/device_task.hpp"
#include "ebpf/dataplane_records.hpp"
#include "utils/log.hpp"

namespace mp {
namespace {

// Room made for devices at a time, beyond what they need: a guest still forging MACs takes
// freed entries back at once, so a few to spare let the devices' entries in first. Each
// further round of a pass deletes twice as many.
constexpr std::size_t kSpareRoom = 16;
constexpr int kRoomRounds = 4;

constexpr const char* kFullTable = "The counter table is full";

// The kernel counts no group MAC (nor the all-zero one): an entry for one would never move.
bool countable(const MacAddress& mac) {
  return (mac[0] & 1) == 0 && mac != MacAddress{};
}

void note_failure(std::string& failure, const Error& error, std::string_view what) {
  if (failure.empty()) failure = fmt::format("{}: {}", what, format_error_inline(error));
}

}  // namespace

static_assert(kStrangerGraceCycles == 3 * kDeviceTaskPeriod.count());

CounterTableKeeper::CounterTableKeeper()
    : full_table_(logging::kMonitorTraffic),
      failures_(logging::kMonitorTraffic, "The counter table is kept again") {}

std::optional<std::string> CounterTableKeeper::keep(const CounterTableIo& io,
                                                    const TrafficSnapshot& reading,
                                                    const std::set<MacAddress>& devices,
                                                    const std::set<MacAddress>& hidden,
                                                    Guarded<TrafficSnapshot>& baselines,
                                                    RepeatedWarningLog::Clock::time_point now) {
  ++passes_;
  std::string failure;  // the pass's first; one line per pass keeps a run of them one run
  const auto policies = io.policy_macs();
  if (!policies) {
    note_failure(failure, policies.error(), "Failed to read the policy maps for the counter table");
  }
  // Without the policies a stranger cannot be told from a MAC with a quota: nothing is deleted.
  const bool may_delete = policies.has_value();

  std::set<MacAddress> wanted;
  const auto want = [&](const MacAddress& mac) {
    if (countable(mac) && !hidden.contains(mac)) wanted.insert(mac);
  };
  for (const MacAddress& mac : devices) want(mac);
  if (policies) {
    for (const MacAddress& mac : *policies) want(mac);
  }

  std::map<MacAddress, std::uint64_t> strangers;
  for (const auto& [mac, counters] : reading) {
    if (wanted.contains(mac) || hidden.contains(mac)) continue;
    const auto seen = stranger_since_.find(mac);
    strangers.emplace(mac, seen == stranger_since_.end() ? passes_ : seen->second);
  }
  // Only MACs of this reading: a MAC that became a device or lost its entry is forgotten.
  stranger_since_ = std::move(strangers);
  const std::size_t stranger_entries = stranger_since_.size();

  bool refused = false;
  const auto create_all = [&](const std::vector<MacAddress>& macs) {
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
  };
  std::vector<MacAddress> missing;
  for (const MacAddress& mac : wanted) {
    if (!reading.contains(mac)) missing.push_back(mac);
  }
  std::vector<MacAddress> uncounted = create_all(missing);
  std::vector<MacAddress> deleted;
  for (int round = 0; !uncounted.empty() && may_delete && round < kRoomRounds; ++round) {
    const std::size_t room = (uncounted.size() + kSpareRoom) << round;
    if (reclaim(io, oldest_strangers(room), deleted, failure) == 0) break;
    uncounted = create_all(uncounted);
  }
  if (may_delete) {
    std::vector<MacAddress> expired;
    for (const auto& [mac, since] : stranger_since_) {
      if (passes_ - since >= kStrangerGraceCycles) expired.push_back(mac);
    }
    reclaim(io, expired, deleted, failure);
  }
  if (!deleted.empty()) {
    std::lock_guard lock(baselines.mutex);
    for (const MacAddress& mac : deleted) baselines.value.erase(mac);
  }

  if (failure.empty()) {
    failures_.succeeded();
  } else {
    failures_.failed(failure);
  }

  if (!refused && reading.size() < io.capacity) {
    full_table_.close_passed(now);
    return std::nullopt;
  }
  std::string detail = fmt::format("{} of its {} entries belong to MACs that are no device",
                                   stranger_entries, io.capacity);
  if (!uncounted.empty()) {
    detail += fmt::format("; devices without an entry for want of room: {}", uncounted.size());
  }
  if (full_table_.first(kFullTable, now)) {
    logging::get(logging::kMonitorTraffic)->warn("{}: {}", kFullTable, detail);
  }
  return fmt::format("the counter table is full: {}", detail);
}

std::size_t CounterTableKeeper::reclaim(const CounterTableIo& io,
                                        const std::vector<MacAddress>& strangers,
                                        std::vector<MacAddress>& deleted, std::string& failure) {
  std::size_t count = 0;
  for (const MacAddress& mac : strangers) {
    const auto gone = io.remove_stranger(mac);
    if (!gone) {
      note_failure(failure, gone.error(),
                   fmt::format("Failed to delete the counter entry of {}", format_mac(mac)));
      continue;
    }
    stranger_since_.erase(mac);
    if (*gone) {
      deleted.push_back(mac);
      ++count;
    }
  }
  return count;
}

std::vector<MacAddress> CounterTableKeeper::oldest_strangers(std::size_t count) const {
  std::vector<std::pair<std::uint64_t, MacAddress>> by_age;
  by_age.reserve(stranger_since_.size());
  for (const auto& [mac, since] : stranger_since_) by_age.emplace_back(since, mac);
  count = std::min(count, by_age.size());
  std::partial_sort(by_age.begin(), by_age.begin() + static_cast<std::ptrdiff_t>(count),
                    by_age.end(), [](const auto& a, const auto& b) {
                      return a.first != b.first ? a.first < b.first : mac_less(a.second, b.second);
                    });
  std::vector<MacAddress> oldest;
  oldest.reserve(count);
  for (std::size_t i = 0; i < count; ++i) oldest.push_back(by_age[i].second);
  return oldest;
}

}  // namespace mp

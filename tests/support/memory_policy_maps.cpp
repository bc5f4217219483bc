/*
 * Backs policy::PolicyMaps with std::map tables in a MemoryMapsState that the test owns. Every
 * read first checks that the map is not listed as missing. Every write or delete goes through
 * change(), which checks presence, runs the before_change hook and counts the change; puts check
 * capacity before that. Writes to maps named in lose_writes succeed and are counted, but the
 * tables stay as they were.
 */
#include "support/memory_policy_maps.hpp"

#include <cerrno>

#include <fmt/format.h>

namespace mp::test {
namespace {

// Keys come out in ascending MacAddress order, since std::map is ordered.
template <typename V>
std::vector<MacAddress> keys_of(const std::map<MacAddress, V>& map) {
  std::vector<MacAddress> out;
  for (const auto& [mac, value] : map) out.push_back(mac);
  return out;
}

// The kernel's refusal of a new key in a full hash map.
template <typename V>
Result<void> check_room(const std::map<MacAddress, V>& map, const MacAddress& mac,
                        std::size_t capacity, std::string_view name) {
  // Replacing an existing key never fails, as in a kernel hash map: with capacity 2 and A, B
  // stored, a put of A succeeds and a put of C gets E2BIG.
  if (map.size() < capacity || map.contains(mac)) return {};
  return std::unexpected(os_error(fmt::format("write a key of map {}", name), E2BIG));
}

}  // namespace

Result<void> MemoryPolicyMaps::check(std::string_view name) const {
  // A missing map wins over every other fault: the hook is not called and no change is counted.
  if (state_.missing.contains(std::string(name)))
    return fail(fmt::format("{} map not found", name));
  return {};
}

Result<void> MemoryPolicyMaps::change(std::string_view name) {
  if (auto present = check(name); !present) return present;
  if (state_.before_change) {
    // The hook runs before the counter, so a call the hook fails leaves changes as it was.
    if (auto error = state_.before_change(name)) return std::unexpected(*error);
  }
  ++state_.changes;
  return {};
}

Result<std::optional<TrafficCounters>> MemoryPolicyMaps::traffic(const MacAddress& mac) {
  if (auto present = check(kTrafficMap); !present) return std::unexpected(present.error());
  const auto found = state_.traffic.find(mac);
  // An absent key is an empty optional, not an error.
  if (found == state_.traffic.end()) return std::optional<TrafficCounters>{};
  return std::optional<TrafficCounters>{found->second};
}

Result<std::vector<MacAddress>> MemoryPolicyMaps::keys(policy::PolicyMap map) {
  if (auto present = check(policy::map_name(map)); !present) {
    return std::unexpected(present.error());
  }
  switch (map) {
    case policy::PolicyMap::rate_limit:
      return keys_of(state_.rate_limit);
    case policy::PolicyMap::quota_limit:
      return keys_of(state_.quota_limit);
    case policy::PolicyMap::buckets:
      return keys_of(state_.buckets);
    case policy::PolicyMap::quota_block:
      return keys_of(state_.quota_block);
  }
  // Reached only for a value outside the four enum cases; it yields no keys.
  return std::vector<MacAddress>{};
}

Result<void> MemoryPolicyMaps::put_rate_limit(const MacAddress& mac, const RateLimitEntry& entry) {
  // Capacity is checked before change(), so a full map refuses a new key without calling the hook
  // or counting a change.
  if (auto room = check_room(state_.rate_limit, mac, state_.capacity, kRateLimitMap); !room)
    return room;
  if (auto ok = change(kRateLimitMap); !ok) return ok;
  // The change has already been counted even when the write is lost.
  if (!state_.lose_writes.contains(std::string(kRateLimitMap))) state_.rate_limit[mac] = entry;
  return {};
}

Result<void> MemoryPolicyMaps::put_quota(const MacAddress& mac, const QuotaThresholds& thresholds) {
  if (auto room = check_room(state_.quota_limit, mac, state_.capacity, kQuotaLimitMap); !room)
    return room;
  if (auto ok = change(kQuotaLimitMap); !ok) return ok;
  if (!state_.lose_writes.contains(std::string(kQuotaLimitMap))) {
    state_.quota_limit[mac] = thresholds;
  }
  return {};
}

Result<void> MemoryPolicyMaps::remove(policy::PolicyMap map, const MacAddress& mac) {
  // Delete has no capacity check, erasing an absent key succeeds, and lose_writes does not apply.
  if (auto ok = change(policy::map_name(map)); !ok) return ok;
  switch (map) {
    case policy::PolicyMap::rate_limit:
      state_.rate_limit.erase(mac);
      break;
    case policy::PolicyMap::quota_limit:
      state_.quota_limit.erase(mac);
      break;
    case policy::PolicyMap::buckets:
      state_.buckets.erase(mac);
      break;
    case policy::PolicyMap::quota_block:
      state_.quota_block.erase(mac);
      break;
  }
  return {};
}

Result<std::vector<std::pair<MacAddress, RateLimitEntry>>> MemoryPolicyMaps::rate_limits() {
  if (auto present = check(kRateLimitMap); !present) return std::unexpected(present.error());
  return std::vector<std::pair<MacAddress, RateLimitEntry>>(state_.rate_limit.begin(),
                                                            state_.rate_limit.end());
}

Result<std::vector<std::pair<MacAddress, QuotaThresholds>>> MemoryPolicyMaps::quota_thresholds() {
  if (auto present = check(kQuotaLimitMap); !present) return std::unexpected(present.error());
  return std::vector<std::pair<MacAddress, QuotaThresholds>>(state_.quota_limit.begin(),
                                                             state_.quota_limit.end());
}

std::unique_lock<std::mutex> MemoryPolicyMaps::claim_counter_entries(
    const std::set<MacAddress>& macs) {
  // With no keeper set, the returned lock owns no mutex and holding it blocks nothing.
  if (!state_.claim_counters) return {};
  return state_.claim_counters(macs);
}

}  // namespace mp::test

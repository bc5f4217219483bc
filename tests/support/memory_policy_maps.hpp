#pragma once

// The policy maps in memory, for unit tests and benchmarks of the policy engine: the same
// contract as the kernel maps (a deleted absent key is fine, a new key in a full map is
// refused with E2BIG), plus faults on demand.

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "policy/policy_maps.hpp"

namespace mp::test {

struct MemoryMapsState {
  std::map<MacAddress, TrafficCounters> traffic;
  std::map<MacAddress, RateLimitEntry> rate_limit;
  std::map<MacAddress, QuotaThresholds> quota_limit;
  std::map<MacAddress, TokenBucketState> buckets;
  std::map<MacAddress, std::uint8_t> quota_block;
  // Maps the object lacks ("WEMB_BUCKETS" ...).
  std::set<std::string> missing;
  // Called before each write or delete with the map's name; an error fails that call.
  std::function<std::optional<Error>(std::string_view map)> before_change;
  // Maps whose writes are reported done but never stored (a kernel that disagrees).
  std::set<std::string> lose_writes;
  // Entries each policy map can hold: a new key beyond it is refused as the kernel refuses it.
  std::size_t capacity = WEMB_DEVICE_ENTRIES;
  std::size_t changes = 0;
  // Answers claim_counter_entries (the counter table's keeper); none: an empty lock.
  std::function<std::unique_lock<std::mutex>(const std::set<MacAddress>&)> claim_counters;
};

// A view of a state the test keeps, so the maps outlive an engine as kernel maps outlive a run.
class MemoryPolicyMaps final : public policy::PolicyMaps {
 public:
  explicit MemoryPolicyMaps(MemoryMapsState& state) : state_(state) {}

  Result<std::optional<TrafficCounters>> traffic(const MacAddress& mac) override;
  Result<std::vector<MacAddress>> keys(policy::PolicyMap map) override;
  Result<void> put_rate_limit(const MacAddress& mac, const RateLimitEntry& entry) override;
  Result<void> put_quota(const MacAddress& mac, const QuotaThresholds& thresholds) override;
  Result<void> remove(policy::PolicyMap map, const MacAddress& mac) override;
  Result<std::vector<std::pair<MacAddress, RateLimitEntry>>> rate_limits() override;
  Result<std::vector<std::pair<MacAddress, QuotaThresholds>>> quota_thresholds() override;
  std::unique_lock<std::mutex> claim_counter_entries(const std::set<MacAddress>& macs) override;

 private:
  Result<void> check(std::string_view name) const;
  Result<void> change(std::string_view name);
  MemoryMapsState& state_;
};

}  // namespace mp::test

#pragma once

// The kernel maps the policy engine touches, behind one seam: the real maps of the loaded
// object (EbpfPolicyMaps) in the daemon, an in-memory backend in unit tests.

#include <mutex>
#include <optional>
#include <set>
#include <string_view>
#include <utility>
#include <vector>

#include "ebpf/dataplane_records.hpp"
#include "utils/error.hpp"
#include "utils/mac.hpp"

namespace mp::policy {

enum class PolicyMap { rate_limit, quota_limit, buckets, quota_block };

// WEMB_RATE_LIMIT, WEMB_QUOTA_LIM, WEMB_BUCKETS, WEMB_QUOTA_BLK.
std::string_view map_name(PolicyMap map);

class PolicyMaps {
 public:
  virtual ~PolicyMaps() = default;

  // A device's WEMB_TRAFFIC counters, none when it has no entry.
  // Error "WEMB_TRAFFIC map not found" when the object lacks the map.
  virtual Result<std::optional<TrafficCounters>> traffic(const MacAddress& mac) = 0;
  // Every key of the map; "{name} map not found" when the object lacks it.
  virtual Result<std::vector<MacAddress>> keys(PolicyMap map) = 0;
  virtual Result<void> put_rate_limit(const MacAddress& mac, const RateLimitEntry& entry) = 0;
  virtual Result<void> put_quota(const MacAddress& mac, const QuotaThresholds& thresholds) = 0;
  // A key that is already gone counts as deleted.
  virtual Result<void> remove(PolicyMap map, const MacAddress& mac) = 0;
  virtual Result<std::vector<std::pair<MacAddress, RateLimitEntry>>> rate_limits() = 0;
  virtual Result<std::vector<std::pair<MacAddress, QuotaThresholds>>> quota_thresholds() = 0;
  // Gives each of `macs` a WEMB_TRAFFIC entry and keeps the table's keeper from deleting any
  // until the returned lock is released (CounterClaims::claim); an empty lock where nobody
  // keeps the table.
  virtual std::unique_lock<std::mutex> claim_counter_entries(const std::set<MacAddress>& macs) = 0;
};

}  // namespace mp::policy

#pragma once

// The kernel side of a policy list: rate limits (bytes per second) and absolute quota
// thresholds per MAC, written into WEMB_RATE_LIMIT and WEMB_QUOTA_LIM and read back.

#include <expected>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "ebpf/dataplane_records.hpp"
#include "policy/policy_maps.hpp"
#include "policy/policy_records.hpp"
#include "utils/mac.hpp"

namespace mp::policy {

struct KernelPolicyState {
  std::map<MacAddress, RateLimitEntry> rate_limits;
  std::map<MacAddress, QuotaThresholds> quota_thresholds;
};

bool operator==(const KernelPolicyState& a, const KernelPolicyState& b);

// "KernelPolicyState { rate_limits: {[2, 0, 0, 0, 0, 1]: [100, 50]}, quota_thresholds: {} }".
std::string to_text(const KernelPolicyState& state);

using ProtectedMacs = std::set<MacAddress>;
using KernelResult = std::expected<void, std::string>;

// Reads WEMB_TRAFFIC for the base of each blocking quota; changes nothing.
std::expected<KernelPolicyState, std::string> build_kernel_policy_state(
    PolicyMaps& maps, const ProtectedMacs& protected_macs,
    const std::vector<StoredDevicePolicy>& policies);

// Makes both policy maps hold exactly the policies' state, empties the bucket and block maps,
// and only then records the state in `last_applied`. The keys that go are deleted first; the
// MACs given a policy then claim their counter entries (PolicyMaps::claim_counter_entries),
// held until their thresholds are written. A policy that names no MAC it may take fails it
// before any map is touched.
KernelResult apply_kernel_policy(PolicyMaps& maps, const ProtectedMacs& protected_macs,
                                 const std::vector<StoredDevicePolicy>& policies,
                                 std::optional<KernelPolicyState>& last_applied);

// Compares both policy maps with `last_applied`, or with the policies' state before any write.
KernelResult verify_kernel_policy(PolicyMaps& maps, const ProtectedMacs& protected_macs,
                                  const std::vector<StoredDevicePolicy>& policies,
                                  const std::optional<KernelPolicyState>& last_applied);

}  // namespace mp::policy

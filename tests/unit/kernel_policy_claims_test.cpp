#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "ebpf/dataplane_records.hpp"
#include "policy/kernel_policy_state.hpp"
#include "support/memory_policy_maps.hpp"

namespace mp::policy {
namespace kernel_policy_claims_test {

constexpr MacAddress kRouter = {0x02, 0, 0, 0, 0, 0xfe};
constexpr MacAddress kWithQuota = {0x02, 0, 0, 0, 0, 0x01};
constexpr MacAddress kRateLimited = {0x02, 0, 0, 0, 0, 0x02};
constexpr MacAddress kNotifyQuota = {0x02, 0, 0, 0, 0, 0x03};
constexpr MacAddress kLimitOff = {0x02, 0, 0, 0, 0, 0x04};
constexpr MacAddress kLeaving = {0x02, 0, 0, 0, 0, 0x05};

StoredDevicePolicy policy_for(const MacAddress& mac) {
  StoredDevicePolicy policy;
  policy.device.value = format_mac(mac);
  return policy;
}

StoredDevicePolicy day_quota(const MacAddress& mac, std::uint64_t limit, QuotaAction action) {
  auto policy = policy_for(mac);
  policy.quota = TrafficQuotaPolicy{true, QuotaPeriod::day, limit, action};
  return policy;
}

StoredDevicePolicy rate_limit(const MacAddress& mac, bool enabled) {
  auto policy = policy_for(mac);
  policy.rate_limit = RateLimitPolicy{enabled, 8'000, 16'000};
  return policy;
}

// Whether another thread finds `mutex` taken.
bool held(std::mutex& mutex) {
  return !std::async(std::launch::async, [&mutex] {
            if (!mutex.try_lock()) return false;
            mutex.unlock();
            return true;
          }).get();
}

// The kernel maps in memory with a counter table keeper that answers the claims: it gives each
// claimed MAC without one an entry (the table's room made elsewhere), counting 500 WAN bytes
// as soon as it exists, and records what each claim saw.
struct ClaimingMaps {
  test::MemoryMapsState state;
  std::mutex keeper;
  std::vector<std::set<MacAddress>> claims;
  bool leaving_gone_at_claim = false;
  std::vector<bool> held_at_quota_writes;

  ClaimingMaps() {
    state.rate_limit[kLeaving] = RateLimitEntry{1, 1};
    state.claim_counters = [this](const std::set<MacAddress>& macs) {
      claims.push_back(macs);
      leaving_gone_at_claim = !state.rate_limit.contains(kLeaving);
      for (const MacAddress& mac : macs) {
        if (!state.traffic.contains(mac)) state.traffic[mac] = TrafficCounters{0, 0, 500, 0};
      }
      return std::unique_lock(keeper);
    };
    state.before_change = [this](std::string_view map) -> std::optional<Error> {
      if (map == kQuotaLimitMap) held_at_quota_writes.push_back(held(keeper));
      return std::nullopt;
    };
  }
};

// An apply gives the MACs it gives kernel state (a rate limit, a blocking quota) their counter
// entries before it reads their WAN totals, after the policies that go are deleted, and holds
// the keeper off until the thresholds on those totals are written; a policy it refuses claims
// nothing.
TEST(KernelPolicyClaims, AnApplyClaimsTheEntriesOfItsMacsBeforeReadingTheirTotals) {
  ClaimingMaps maps;
  test::MemoryPolicyMaps kernel(maps.state);
  const std::vector<StoredDevicePolicy> policies = {
      day_quota(kWithQuota, 200'000, QuotaAction::block), rate_limit(kRateLimited, true),
      day_quota(kNotifyQuota, 200'000, QuotaAction::notify), rate_limit(kLimitOff, false)};
  std::optional<KernelPolicyState> applied;
  ASSERT_TRUE(apply_kernel_policy(kernel, {kRouter}, policies, applied).has_value());

  ASSERT_EQ(maps.claims.size(), 1u);
  EXPECT_EQ(maps.claims[0], (std::set<MacAddress>{kWithQuota, kRateLimited}))
      << "a notify quota and a rate limit switched off give the kernel nothing";
  EXPECT_TRUE(maps.leaving_gone_at_claim) << "its entry may make the room a claim needs";
  EXPECT_EQ(maps.state.quota_limit.at(kWithQuota).thresholds[WEMB_QUOTA_DAY], 200'500u)
      << "the WAN total of the entry the claim made";
  EXPECT_EQ(maps.held_at_quota_writes, std::vector<bool>{true});
  EXPECT_FALSE(held(maps.keeper)) << "given back once the thresholds are written";

  maps.claims.clear();
  const std::size_t changes = maps.state.changes;
  const auto refused =
      apply_kernel_policy(kernel, {kRouter}, {day_quota(kRouter, 1, QuotaAction::block)}, applied);
  EXPECT_EQ(refused.error(),
            "refusing to apply traffic policy to protected router MAC "
            "02:00:00:00:00:FE");
  EXPECT_TRUE(maps.claims.empty());
  EXPECT_EQ(maps.state.changes, changes) << "no map is touched";
}

}  // namespace kernel_policy_claims_test
}  // namespace mp::policy

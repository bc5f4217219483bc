/*
 * Tests the mutation layer. normalize_mac turns an address into one canonical spelling.
 * build_desired_snapshot checks a PolicyMutationRequest against fixed rules, then merges it with
 * the stored policies into the next snapshot. The first tests pin the exact code, message and
 * field for each rule, with the boundary value on both sides. The last chains four calls, each
 * taking the previous snapshot's policies and revision. Together they show that each request
 * replaces only its own owner's policies, keeps ids for matching devices and sorts the result by
 * device.
 */
#include "policy/mutation.hpp"

#include <gtest/gtest.h>

#include "support/policy_fixture.hpp"

namespace mp::policy {
namespace policy_mutation_test {

using test::mutation;
using test::owner;
using test::rate_input;

// Twelve hex digits are accepted, with ':' or '-' allowed in any place and in any mix. They come
// out as upper-case pairs joined by colons; for example, "0:1:…:a:b" yields the digits
// 0123456789ab, grouped as 01:23:45:67:89:AB. Every refusal gives the same error: spaces, dots, 11
// or 13 digits, a non-hex letter, full-width letters or an empty string.
TEST(NormalizeMac, AcceptsSeparatorsAnywhereAndRefusesEverythingElse) {
  struct Row {
    const char* text;
    const char* canonical;  // nullptr: refused
  };
  const Row rows[] = {
      {"aa:bb:cc:dd:ee:ff", "AA:BB:CC:DD:EE:FF"},
      {"aa-bb-cc-dd-ee-ff", "AA:BB:CC:DD:EE:FF"},
      {"aabbccddeeff", "AA:BB:CC:DD:EE:FF"},
      {"aa:bb-cc:dd-ee:ff", "AA:BB:CC:DD:EE:FF"},
      {"a-a-b-b-c-c-d-d-e-e-f-f", "AA:BB:CC:DD:EE:FF"},
      {"0:1:2:3:4:5:6:7:8:9:a:b", "01:23:45:67:89:AB"},
      {"aa bb cc dd ee ff", nullptr},
      {"aa.bb.cc.dd.ee.ff", nullptr},
      {"", nullptr},
      {"aabbccddeef", nullptr},
      {"aabbccddeeff0", nullptr},
      {"gabbccddeeff", nullptr},
      {"aabbccddeeｆｆ", nullptr},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    auto canonical = normalize_mac(row.text);
    if (row.canonical) {
      ASSERT_TRUE(canonical.has_value());
      EXPECT_EQ(*canonical, row.canonical);
    } else {
      ASSERT_FALSE(canonical.has_value());
      EXPECT_EQ(canonical.error(), policy_error(PolicyErrorCode::validation_failed,
                                                "invalid MAC address", "device.value"));
    }
  }
}

// Each row runs the request against an empty store at revision 0 and compares the whole
// PolicyError or expects success.
TEST(BuildDesiredSnapshot, ChecksInOrderWithFixedMessages) {
  const auto validation = PolicyErrorCode::validation_failed;
  struct Row {
    const char* name;
    PolicyMutationRequest request;
    std::optional<PolicyError> error;
  };
  std::vector<DevicePolicyInput> too_many;
  // All 1025 entries carry the invalid MAC "bad", so the capacity error proves the count is
  // checked before any device is read.
  for (std::size_t i = 0; i < 1025; ++i) too_many.push_back(rate_input("bad", 8, 0));
  std::vector<DevicePolicyInput> most;
  for (std::size_t i = 0; i < 1024; ++i) most.push_back(rate_input(test::device_mac(i), 8, 0));
  const std::string key_128(128, 'k');
  std::string key_128_wide;
  // 128 copies of a two-byte character make 256 bytes, and the key is still accepted, so the limit
  // counts characters, not bytes.
  for (int i = 0; i < 128; ++i) key_128_wide += "é";
  DevicePolicyInput disabled_small{{"02:00:00:00:00:01"}, RateLimitPolicy{false, 7, 0}, {}};
  DevicePolicyInput disabled_huge{
      {"02:00:00:00:00:01"}, RateLimitPolicy{false, 100'000'000'001ULL, 0}, {}};
  DevicePolicyInput zero_quota{
      {"02:00:00:00:00:01"}, {}, TrafficQuotaPolicy{true, QuotaPeriod::day, 0, QuotaAction::block}};
  DevicePolicyInput disabled_zero_quota{
      {"02:00:00:00:00:01"},
      {},
      TrafficQuotaPolicy{false, QuotaPeriod::day, 0, QuotaAction::block}};
  // Order shows in two rows. An empty key is reported even when the owner is empty too. A bad MAC
  // names no index, while a duplicate found after normalization names policies[1]. Rates must be 0
  // or at least 8, at least one must be non-zero, and neither may exceed 100'000'000'000. A
  // disabled limit skips the minimum but not the maximum. A quota of zero bytes is refused only
  // while enabled, with the index of the failing entry in the field.
  const Row rows[] = {
      {"spaces-only key", mutation(0, "   ", {}),
       policy_error(validation, "idempotency key must contain 1 to 128 characters",
                    "idempotencyKey")},
      {"128-character key", mutation(0, key_128, {}), {}},
      {"128 two-byte characters", mutation(0, key_128_wide, {}), {}},
      {"129-character key", mutation(0, key_128 + "k", {}),
       policy_error(validation, "idempotency key must contain 1 to 128 characters",
                    "idempotencyKey")},
      {"blank product", mutation(0, "k", {}, owner("  ", "one")),
       policy_error(validation, "owner product and instance are required", "owner")},
      {"key checked before owner", mutation(0, "", {}, owner("", "")),
       policy_error(validation, "idempotency key must contain 1 to 128 characters",
                    "idempotencyKey")},
      {"1024 inputs", mutation(0, "k", most), {}},
      {"1025 inputs refused before any is read", mutation(0, "k", too_many),
       policy_error(PolicyErrorCode::capacity_exceeded, "at most 1024 device policies are allowed",
                    "policies")},
      {"invalid MAC in the third input names no position",
       mutation(0, "k",
                {rate_input("02:00:00:00:00:01", 8, 0), rate_input("02:00:00:00:00:02", 8, 0),
                 rate_input("02.00.00.00.00.03", 8, 0)}),
       policy_error(validation, "invalid MAC address", "device.value")},
      {"same MAC in another spelling",
       mutation(0, "k",
                {rate_input("aa:bb:cc:dd:ee:ff", 8, 0), rate_input("AA-BB-CC-DD-EE-FF", 8, 0)}),
       policy_error(validation, "duplicate device policy", "policies[1].device")},
      {"upload 8 download 0", mutation(0, "k", {rate_input("02:00:00:00:00:01", 8, 0)}), {}},
      {"upload 7", mutation(0, "k", {rate_input("02:00:00:00:00:01", 7, 0)}),
       policy_error(validation, "a non-zero rate must be at least 8 bits per second",
                    "policies[0].rateLimit")},
      {"both rates 0", mutation(0, "k", {rate_input("02:00:00:00:00:01", 0, 0)}),
       policy_error(validation, "an enabled rate limit requires an upload or download limit",
                    "policies[0].rateLimit")},
      {"rate above the maximum",
       mutation(0, "k", {rate_input("02:00:00:00:00:01", 8, 100'000'000'001ULL)}),
       policy_error(validation, "rate limit exceeds the supported maximum",
                    "policies[0].rateLimit")},
      {"rate at the maximum",
       mutation(0, "k", {rate_input("02:00:00:00:00:01", 100'000'000'000ULL, 0)}),
       {}},
      {"disabled rate limit of 7", mutation(0, "k", {disabled_small}), {}},
      {"disabled rate limit above the maximum", mutation(0, "k", {disabled_huge}),
       policy_error(validation, "rate limit exceeds the supported maximum",
                    "policies[0].rateLimit")},
      {"enabled quota of 0 bytes",
       mutation(0, "k", {rate_input("02:00:00:00:00:02", 8, 0), zero_quota}),
       policy_error(validation, "an enabled quota requires a positive byte limit",
                    "policies[1].quota.limitBytes")},
      {"disabled quota of 0 bytes", mutation(0, "k", {disabled_zero_quota}), {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto desired = build_desired_snapshot({}, 0, row.request);
    if (row.error) {
      ASSERT_FALSE(desired.has_value());
      EXPECT_EQ(desired.error(), *row.error);
    } else {
      EXPECT_TRUE(desired.has_value()) << desired.error().message;
    }
  }
}

// Starting at revision 4 gives revision 5. The two policies come back sorted by device value, and
// each gets its own 36-character id.
TEST(BuildDesiredSnapshot, KeepsOtherOwnersAndIdsAndOrdersByDevice) {
  auto first = build_desired_snapshot(
      {}, 4,
      mutation(4, "k1",
               {rate_input("02:00:00:00:00:09", 800, 0), rate_input("02:00:00:00:00:01", 800, 0)},
               owner("a", "1")));
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->revision, 5u);
  ASSERT_EQ(first->policies.size(), 2u);
  EXPECT_EQ(first->policies[0].device.value, "02:00:00:00:00:01");
  EXPECT_EQ(first->policies[1].device.value, "02:00:00:00:00:09");
  EXPECT_EQ(first->policies[0].id.size(), 36u);
  EXPECT_NE(first->policies[0].id, first->policies[1].id);

  // Another owner takes the same MAC and a new one; " a" is another owner than "a".
  auto second = build_desired_snapshot(
      first->policies, 5,
      mutation(5, "k2",
               {rate_input("02:00:00:00:00:09", 16, 0), rate_input("02:00:00:00:00:05", 16, 0)},
               owner(" a", "1")));
  ASSERT_TRUE(second.has_value());
  ASSERT_EQ(second->policies.size(), 4u);
  EXPECT_EQ(second->policies[0], first->policies[0]);  // other owner untouched, old revision
  EXPECT_EQ(second->policies[1].device.value, "02:00:00:00:00:05");
  EXPECT_EQ(second->policies[2], first->policies[1]);  // same MAC: the other owner first
  EXPECT_EQ(second->policies[3].owner, owner(" a", "1"));
  EXPECT_NE(second->policies[3].id, first->policies[1].id);  // new to this owner: fresh id
  EXPECT_EQ(second->policies[3].revision, 6u);
  EXPECT_EQ(second->policies[3].state, PolicyState::configured);

  // The first owner re-sends one device in another spelling (id kept) and drops the other.
  auto third = build_desired_snapshot(
      second->policies, 6, mutation(6, "k3", {rate_input("020000000001", 24, 0)}, owner("a", "1")));
  ASSERT_TRUE(third.has_value());
  ASSERT_EQ(third->policies.size(), 3u);
  EXPECT_EQ(third->policies[0].id, first->policies[0].id);
  EXPECT_EQ(third->policies[0].rate_limit, (RateLimitPolicy{true, 24, 0}));
  // owner_device_keys lists the owner's devices as "mac:" plus the canonical address.
  EXPECT_EQ(owner_device_keys(third->policies, owner("a", "1")),
            std::vector<std::string>{"mac:02:00:00:00:00:01"});

  // An empty list removes the owner's policies and still raises the revision.
  auto emptied = build_desired_snapshot(third->policies, 7, mutation(7, "k4", {}, owner("a", "1")));
  ASSERT_TRUE(emptied.has_value());
  EXPECT_EQ(emptied->revision, 8u);
  EXPECT_EQ(emptied->policies.size(), 2u);
}

}  // namespace policy_mutation_test
}  // namespace mp::policy

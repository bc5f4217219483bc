#pragma once

// The plain value records of the policy engine. They travel in the policy endpoints' bodies,
// the policy file and the transaction journal; their JSON forms live in policy_json.hpp.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace mp::policy {

inline constexpr std::uint32_t kPolicySchemaVersion = 1;
inline constexpr std::size_t kMaxDevicePolicies = 1024;

// The integer of a period is the slot of its threshold in the kernel's QuotaThresholds.
enum class QuotaPeriod : std::uint8_t {
  minute = 0,
  hour = 1,
  day = 2,
  week = 3,
  month = 4,
  lifetime = 5
};
enum class QuotaAction : std::uint8_t { notify = 0, block = 1 };
enum class PolicySource : std::uint8_t { marrowtide = 0, imported_velnor = 1 };
enum class PolicyState : std::uint8_t { configured = 0, loaded = 1, effective = 2, degraded = 3 };
enum class PolicyChangeKind : std::uint8_t { create = 0, update = 1, remove = 2 };
enum class TransactionState : std::uint8_t {
  applying = 0,
  verifying = 1,
  committed = 2,
  rolling_back = 3,
  rolled_back = 4,
};

// A device named by its MAC text: canonical ("AA:BB:CC:DD:EE:FF") in stored policies, as sent
// in requests. The only kind of identity there is.
struct DeviceIdentity {
  std::string value;
  bool operator==(const DeviceIdentity&) const = default;
};

// Two owners are one owner only when both texts are equal byte for byte.
struct PolicyOwner {
  std::string product;
  std::string instance;
  bool operator==(const PolicyOwner&) const = default;
};

// Bits per second; 0 = no limit in that direction.
struct RateLimitPolicy {
  bool enabled = false;
  std::uint64_t upload_bits_per_second = 0;
  std::uint64_t download_bits_per_second = 0;
  bool operator==(const RateLimitPolicy&) const = default;
};

struct TrafficQuotaPolicy {
  bool enabled = false;
  QuotaPeriod period = QuotaPeriod::minute;
  std::uint64_t limit_bytes = 0;
  QuotaAction action = QuotaAction::notify;
  bool operator==(const TrafficQuotaPolicy&) const = default;
};

struct StoredDevicePolicy {
  std::string id;
  std::uint64_t revision = 0;
  PolicySource source = PolicySource::marrowtide;
  PolicyOwner owner;
  DeviceIdentity device;
  std::optional<RateLimitPolicy> rate_limit;
  std::optional<TrafficQuotaPolicy> quota;
  PolicyState state = PolicyState::configured;
  bool operator==(const StoredDevicePolicy&) const = default;
};

struct PolicySnapshot {
  std::uint32_t schema_version = kPolicySchemaVersion;
  std::uint64_t revision = 0;
  std::vector<StoredDevicePolicy> policies;
  bool operator==(const PolicySnapshot&) const = default;
};

struct DevicePolicyInput {
  DeviceIdentity device;
  std::optional<RateLimitPolicy> rate_limit;
  std::optional<TrafficQuotaPolicy> quota;
  bool operator==(const DevicePolicyInput&) const = default;
};

// Replaces every policy of one owner.
struct PolicyMutationRequest {
  std::uint64_t expected_revision = 0;
  std::string idempotency_key;
  PolicyOwner owner;
  std::vector<DevicePolicyInput> policies;
  bool operator==(const PolicyMutationRequest&) const = default;
};

struct PolicyChange {
  PolicyChangeKind kind = PolicyChangeKind::create;
  DeviceIdentity device;
  bool operator==(const PolicyChange&) const = default;
};

struct PolicyPlan {
  std::string id;
  std::uint64_t base_revision = 0;
  std::uint64_t next_revision = 0;
  std::vector<PolicyChange> changes;
  std::vector<std::string> warnings;
  bool operator==(const PolicyPlan&) const = default;
};

struct PolicyApplyRequest {
  PolicyPlan plan;
  PolicyMutationRequest request;
};

struct PolicyRollbackRequest {
  std::uint64_t revision = 0;
};

// The journal's one record: how far the latest transaction got.
struct TransactionRecord {
  std::string id;
  std::string idempotency_key;
  TransactionState state = TransactionState::applying;
  PolicySnapshot before;
  PolicySnapshot desired;
  std::optional<std::string> error;
  // A digest of the mutation request the key was first used with, so that a different request
  // under a committed key is refused instead of answered as a replay. Absent in records written
  // before the digest was kept.
  std::optional<std::string> request_digest;
  bool operator==(const TransactionRecord&) const = default;
};

// Deep copy; the records are values, so this is a plain copy, named for the places where a
// snapshot leaves or enters the engine.
inline std::vector<StoredDevicePolicy> clone_policy_list(
    const std::vector<StoredDevicePolicy>& policies) {
  return policies;
}

}  // namespace mp::policy

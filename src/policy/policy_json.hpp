#pragma once

// JSON forms of the policy records. Writers keep declaration order and leave absent optional
// members out; readers take any key order, skip keys the record does not define, refuse a key
// given twice, accept the array form of a record, and name the first missing field.

#include <string>
#include <string_view>

#include "policy/policy_records.hpp"
#include "utils/error.hpp"
#include "utils/json_value.hpp"

namespace mp::policy {

std::string_view to_text(QuotaPeriod value);
std::string_view to_text(QuotaAction value);
std::string_view to_text(PolicySource value);
std::string_view to_text(PolicyState value);
std::string_view to_text(PolicyChangeKind value);
std::string_view to_text(TransactionState value);

json::Value to_json(const DeviceIdentity& value);
json::Value to_json(const PolicyOwner& value);
json::Value to_json(const RateLimitPolicy& value);
json::Value to_json(const TrafficQuotaPolicy& value);
json::Value to_json(const StoredDevicePolicy& value);
json::Value to_json(const PolicySnapshot& value);
json::Value to_json(const DevicePolicyInput& value);
json::Value to_json(const PolicyMutationRequest& value);
json::Value to_json(const PolicyChange& value);
json::Value to_json(const PolicyPlan& value);
json::Value to_json(const TransactionRecord& value);

Result<DeviceIdentity> decode_device_identity(const json::Value& value);
Result<PolicyOwner> decode_policy_owner(const json::Value& value);
Result<RateLimitPolicy> decode_rate_limit_policy(const json::Value& value);
Result<TrafficQuotaPolicy> decode_traffic_quota_policy(const json::Value& value);
Result<StoredDevicePolicy> decode_stored_device_policy(const json::Value& value);
Result<PolicySnapshot> decode_policy_snapshot(const json::Value& value);
Result<DevicePolicyInput> decode_device_policy_input(const json::Value& value);
Result<PolicyMutationRequest> decode_policy_mutation_request(const json::Value& value);
Result<PolicyChange> decode_policy_change(const json::Value& value);
Result<PolicyPlan> decode_policy_plan(const json::Value& value);
Result<PolicyApplyRequest> decode_policy_apply_request(const json::Value& value);
Result<PolicyRollbackRequest> decode_policy_rollback_request(const json::Value& value);
Result<TransactionState> decode_transaction_state(const json::Value& value);
Result<TransactionRecord> decode_transaction_record(const json::Value& value);

// The policy file: {"payload": {schemaVersion, revision, policies}, "checksum": text}.
struct PolicyFileEnvelope {
  PolicySnapshot payload;
  std::string checksum;
};
Result<PolicySnapshot> decode_policy_file_payload(const json::Value& value);
Result<PolicyFileEnvelope> decode_policy_file_envelope(const json::Value& value);

// Text in, record out: exactly one JSON value with only white space around it, nesting at most
// 128 deep, then the record's decoder.
Result<PolicyMutationRequest> deserialize_policy_mutation_request(std::string_view text);
Result<PolicyApplyRequest> parse_policy_apply_body(std::string_view text);
Result<PolicySnapshot> parse_policy_snapshot_body(std::string_view text);
Result<PolicyRollbackRequest> parse_policy_rollback_body(std::string_view text);

// Compact text: the form of the API bodies and of the policy file's checksum input.
std::string to_compact_text(const json::Value& value);
// Two-space indented text without a final line end: the policy file and the journal.
std::string to_pretty_text(const json::Value& value);

}  // namespace mp::policy

/*
 * Converts the policy records to and from JSON values and text. Each enum has one table of wire
 * names indexed by the enum's value, used both to write it (to_text) and to read it
 * (decode_policy_enum). Writers build objects member by member. Readers describe a record as a
 * list of FieldSpecs for json::decode_record, whose callbacks fill a local record that
 * policy_decoded_or hands back only when every field succeeded. Nested records are read by passing
 * one decoder to another, and the text entry points parse strictly first and then run the matching
 * decoder.
 */
#include "policy/policy_json.hpp"

#include <array>
#include <utility>

#include <fmt/format.h>

#include "utils/strict_json.hpp"

namespace mp::policy {
namespace {

// Pairs an enum with its wire names: the position of a text is the enum value it stands for, and
// `name` is the expectation shown when the JSON value is not a string.
template <typename E, std::size_t N>
struct PolicyEnumTexts {
  std::string_view name;
  std::array<std::string_view, N> texts;
};

// Each table must list its texts in the order of the enum's declared values. Reading casts the
// index to the enum and writing indexes by the enum's value, so swapping two entries swaps their
// meaning in files and API bodies.
constexpr PolicyEnumTexts<QuotaPeriod, 6> kQuotaPeriodTexts{
    "enum QuotaPeriod", {"minute", "hour", "day", "week", "month", "lifetime"}};
constexpr PolicyEnumTexts<QuotaAction, 2> kQuotaActionTexts{"enum QuotaAction",
                                                            {"notify", "block"}};
constexpr PolicyEnumTexts<PolicySource, 2> kPolicySourceTexts{"enum PolicySource",
                                                              {"marrowtide", "imported_velnor"}};
constexpr PolicyEnumTexts<PolicyState, 4> kPolicyStateTexts{
    "enum PolicyState", {"configured", "loaded", "effective", "degraded"}};
constexpr PolicyEnumTexts<PolicyChangeKind, 3> kPolicyChangeKindTexts{
    "enum PolicyChangeKind", {"create", "update", "delete"}};
constexpr PolicyEnumTexts<TransactionState, 5> kTransactionStateTexts{
    "enum TransactionState", {"applying", "verifying", "committed", "rolling_back", "rolled_back"}};

// "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
template <std::size_t N>
std::string expected_policy_variants(const std::array<std::string_view, N>& texts) {
  // N is fixed per table, so the branch is picked at compile time. For kQuotaActionTexts this
  // gives "`notify` or `block`"; for kPolicyStateTexts it gives "one of `configured`, `loaded`,
  // `effective`, `degraded`".
  if constexpr (N == 1) {
    return fmt::format("`{}`", texts[0]);
  } else if constexpr (N == 2) {
    return fmt::format("`{}` or `{}`", texts[0], texts[1]);
  } else {
    std::string out = "one of ";
    for (std::size_t i = 0; i < N; ++i) {
      if (i > 0) out += ", ";
      out += fmt::format("`{}`", texts[i]);
    }
    return out;
  }
}

template <typename E, std::size_t N>
Result<E> decode_policy_enum(const json::Value& value, const PolicyEnumTexts<E, N>& table) {
  // A value that is not a string fails with the table's name as the expected type, e.g. a number
  // given for period yields an invalid-type error naming "enum QuotaPeriod".
  if (!value.is_string()) return std::unexpected(json::invalid_type(value, table.name));
  const auto& text = value.get_ref<const std::string&>();
  // Exact, case-sensitive match by linear scan, and the index of the first hit becomes the enum
  // value. Example: "hour" matches at index 1, giving the QuotaPeriod whose value is 1.
  for (std::size_t i = 0; i < N; ++i) {
    if (table.texts[i] == text) return static_cast<E>(i);
  }
  // An unknown text such as "year" gives "unknown variant `year`, expected one of `minute`,
  // `hour`, `day`, `week`, `month`, `lifetime`".
  return fail(fmt::format("unknown variant `{}`, expected {}", text,
                          expected_policy_variants(table.texts)));
}

template <typename E, std::size_t N>
std::string_view policy_enum_text(E value, const PolicyEnumTexts<E, N>& table) {
  // The enum's underlying value is used directly as the index, so it must lie in [0, N).
  return table.texts[static_cast<std::size_t>(value)];
}

// A required field read by a decoder returning Result<T>.
template <typename T, typename Decode>
json::FieldSpec policy_field(std::string_view name, T& out, Decode decode) {
  return json::field(name, out, decode);
}

// An optional record member: absent and null are both none.
template <typename T, typename Decode>
json::FieldSpec optional_policy_field(std::string_view name, std::optional<T>& out, Decode decode) {
  // The callback writes through a reference to `out`, so the spec is only usable while that record
  // lives; each decode_* function builds and uses its specs within one call.
  return json::FieldSpec{name, false, [&out, decode](const json::Value& v) -> Result<void> {
                           // A JSON null clears the member just as an absent key does, so a writer
                           // that omits the member and one that writes null read back the same.
                           if (v.is_null()) {
                             out.reset();
                             return {};
                           }
                           // A present value that fails to decode fails the whole record with the
                           // inner error and leaves `out` untouched.
                           auto decoded = decode(v);
                           if (!decoded) return std::unexpected(decoded.error());
                           out = std::move(*decoded);
                           return {};
                         }};
}

// A list of records, each read by `decode`.
template <typename T, typename Decode>
json::FieldSpec policy_list_field(std::string_view name, std::vector<T>& out, Decode decode) {
  // Elements decode into a local vector that replaces `out` only after all of them succeed. The
  // first failing element ends the read with its error, and an empty array gives an empty list.
  return json::FieldSpec{name, true, [&out, decode](const json::Value& v) -> Result<void> {
                           if (!v.is_array()) {
                             return std::unexpected(json::invalid_type(v, "a sequence"));
                           }
                           std::vector<T> items;
                           items.reserve(v.size());
                           for (const auto& element : v) {
                             auto decoded = decode(element);
                             if (!decoded) return std::unexpected(decoded.error());
                             items.push_back(std::move(*decoded));
                           }
                           out = std::move(items);
                           return {};
                         }};
}

auto policy_enum_decoder(const auto& table) {
  // The lambda holds `table` by reference; the tables are namespace-scope constants, so the
  // reference outlives every spec built from it.
  return [&table](const json::Value& v) { return decode_policy_enum(v, table); };
}

// Unwraps decode_record's outcome: its error if any field failed, otherwise the record the field
// callbacks filled in. Callers move `out` in only after decode_record has returned, so no callback
// writes to a moved-from record.
template <typename T>
Result<T> policy_decoded_or(Result<void> done, T&& value) {
  if (!done) return std::unexpected(done.error());
  return std::forward<T>(value);
}

// T is given explicitly at each call because it cannot be deduced from Decode. A parse error is
// returned before any decoding starts.
template <typename T, typename Decode>
Result<T> parse_policy_body(std::string_view text, Decode decode) {
  auto value = json::parse_strict_json(text);
  if (!value) return std::unexpected(value.error());
  return decode(*value);
}

constexpr std::string_view kDeviceIdentityExpectation = "internally tagged enum DeviceIdentity";

// DeviceIdentity has the single variant `mac`. Any other tag string is refused by name, and a tag
// that is not a string gets an invalid-type error.
Result<void> check_device_identity_tag(const json::Value& tag) {
  if (!tag.is_string()) return std::unexpected(json::invalid_type(tag, "variant identifier"));
  if (tag.get_ref<const std::string&>() != "mac") {
    return fail(
        fmt::format("unknown variant `{}`, expected `mac`", tag.get_ref<const std::string&>()));
  }
  return {};
}

}  // namespace

// Each enum's wire name comes from the same table its reader uses, so writing and then reading
// gives back the same value.
std::string_view to_text(QuotaPeriod value) {
  return policy_enum_text(value, kQuotaPeriodTexts);
}
std::string_view to_text(QuotaAction value) {
  return policy_enum_text(value, kQuotaActionTexts);
}
std::string_view to_text(PolicySource value) {
  return policy_enum_text(value, kPolicySourceTexts);
}
std::string_view to_text(PolicyState value) {
  return policy_enum_text(value, kPolicyStateTexts);
}
std::string_view to_text(PolicyChangeKind value) {
  return policy_enum_text(value, kPolicyChangeKindTexts);
}
std::string_view to_text(TransactionState value) {
  return policy_enum_text(value, kTransactionStateTexts);
}

// --- writers -----------------------------------------------------------------------------------

json::Value to_json(const DeviceIdentity& value) {
  // Always written in the object form with `kind` set to `mac`; the reader also accepts the
  // two-element array form.
  json::Value out = json::Value::object();
  out["kind"] = "mac";
  out["value"] = value.value;
  return out;
}

json::Value to_json(const PolicyOwner& value) {
  json::Value out = json::Value::object();
  out["product"] = value.product;
  out["instance"] = value.instance;
  return out;
}

json::Value to_json(const RateLimitPolicy& value) {
  json::Value out = json::Value::object();
  out["enabled"] = value.enabled;
  out["uploadBitsPerSecond"] = value.upload_bits_per_second;
  out["downloadBitsPerSecond"] = value.download_bits_per_second;
  return out;
}

json::Value to_json(const TrafficQuotaPolicy& value) {
  json::Value out = json::Value::object();
  out["enabled"] = value.enabled;
  out["period"] = to_text(value.period);
  out["limitBytes"] = value.limit_bytes;
  out["action"] = to_text(value.action);
  return out;
}

json::Value to_json(const StoredDevicePolicy& value) {
  json::Value out = json::Value::object();
  out["id"] = value.id;
  out["revision"] = value.revision;
  out["source"] = to_text(value.source);
  out["owner"] = to_json(value.owner);
  out["device"] = to_json(value.device);
  // Absent optional policies are left out instead of being written as null;
  // decode_stored_device_policy reads both cases as none.
  if (value.rate_limit) out["rateLimit"] = to_json(*value.rate_limit);
  if (value.quota) out["quota"] = to_json(*value.quota);
  out["state"] = to_text(value.state);
  return out;
}

json::Value to_json(const PolicySnapshot& value) {
  json::Value out = json::Value::object();
  out["schemaVersion"] = value.schema_version;
  out["revision"] = value.revision;
  json::Value policies = json::Value::array();
  for (const auto& policy : value.policies) policies.push_back(to_json(policy));
  out["policies"] = std::move(policies);
  return out;
}

json::Value to_json(const DevicePolicyInput& value) {
  json::Value out = json::Value::object();
  out["device"] = to_json(value.device);
  if (value.rate_limit) out["rateLimit"] = to_json(*value.rate_limit);
  if (value.quota) out["quota"] = to_json(*value.quota);
  return out;
}

json::Value to_json(const PolicyMutationRequest& value) {
  json::Value out = json::Value::object();
  out["expectedRevision"] = value.expected_revision;
  out["idempotencyKey"] = value.idempotency_key;
  out["owner"] = to_json(value.owner);
  json::Value policies = json::Value::array();
  for (const auto& input : value.policies) policies.push_back(to_json(input));
  out["policies"] = std::move(policies);
  return out;
}

json::Value to_json(const PolicyChange& value) {
  json::Value out = json::Value::object();
  out["kind"] = to_text(value.kind);
  out["device"] = to_json(value.device);
  return out;
}

json::Value to_json(const PolicyPlan& value) {
  json::Value out = json::Value::object();
  out["id"] = value.id;
  out["baseRevision"] = value.base_revision;
  out["nextRevision"] = value.next_revision;
  json::Value changes = json::Value::array();
  for (const auto& change : value.changes) changes.push_back(to_json(change));
  out["changes"] = std::move(changes);
  out["warnings"] = value.warnings;
  return out;
}

json::Value to_json(const TransactionRecord& value) {
  json::Value out = json::Value::object();
  out["id"] = value.id;
  out["idempotencyKey"] = value.idempotency_key;
  out["state"] = to_text(value.state);
  out["before"] = to_json(value.before);
  out["desired"] = to_json(value.desired);
  // error and requestDigest are omitted when absent, and decode_transaction_record reads an absent
  // key as none.
  if (value.error) out["error"] = *value.error;
  if (value.request_digest) out["requestDigest"] = *value.request_digest;
  return out;
}

// --- readers -----------------------------------------------------------------------------------

Result<DeviceIdentity> decode_device_identity(const json::Value& value) {
  DeviceIdentity out;
  // Array form: ["mac", value]. An empty array fails with length 0. The tag is checked before the
  // length, so ["ip"] reports an unknown variant and not a wrong length.
  if (value.is_array()) {
    if (value.empty()) {
      return fail(fmt::format("invalid length 0, expected {}", kDeviceIdentityExpectation));
    }
    if (auto tag = check_device_identity_tag(value[0]); !tag) return std::unexpected(tag.error());
    // The reported length counts only the elements after the tag, so ["mac", "a", "b"] gives
    // "invalid length 2".
    if (value.size() != 2) {
      return fail(fmt::format(
          "invalid length {}, expected struct variant DeviceIdentity::Mac with 1 element",
          value.size() - 1));
    }
    if (auto read = json::read_into(value[1], out.value); !read) {
      return std::unexpected(read.error());
    }
    return out;
  }
  // Object form: {"kind": "mac", "value": ...}. The tag is looked up and checked first, so a
  // missing or wrong kind is reported before any field of the variant.
  if (!value.is_object())
    return std::unexpected(json::invalid_type(value, kDeviceIdentityExpectation));
  const auto tag = value.find("kind");
  if (tag == value.end()) return fail("missing field `kind`");
  if (auto checked = check_device_identity_tag(*tag); !checked)
    return std::unexpected(checked.error());
  // The tag is a key of the object, not a field of the variant: the variant sees the rest.
  std::string kind_seen;
  // `kind` is listed as an optional field only so that decode_record accepts the key already
  // checked above; the copy in kind_seen is discarded, while `value` is required.
  auto done = json::decode_record(
      value, "struct variant DeviceIdentity::Mac",
      {json::optional_field("kind", kind_seen), json::field("value", out.value)});
  return policy_decoded_or(std::move(done), std::move(out));
}

Result<PolicyOwner> decode_policy_owner(const json::Value& value) {
  PolicyOwner out;
  auto done = json::decode_record(
      value, "struct PolicyOwner",
      {json::field("product", out.product), json::field("instance", out.instance)});
  return policy_decoded_or(std::move(done), std::move(out));
}

Result<RateLimitPolicy> decode_rate_limit_policy(const json::Value& value) {
  RateLimitPolicy out;
  auto done =
      json::decode_record(value, "struct RateLimitPolicy",
                          {json::field("enabled", out.enabled),
                           json::field("uploadBitsPerSecond", out.upload_bits_per_second),
                           json::field("downloadBitsPerSecond", out.download_bits_per_second)});
  return policy_decoded_or(std::move(done), std::move(out));
}

// period and action go through the enum tables; enabled and limitBytes are read by the types of
// their members.
Result<TrafficQuotaPolicy> decode_traffic_quota_policy(const json::Value& value) {
  TrafficQuotaPolicy out;
  auto done = json::decode_record(
      value, "struct TrafficQuotaPolicy",
      {json::field("enabled", out.enabled),
       policy_field("period", out.period, policy_enum_decoder(kQuotaPeriodTexts)),
       json::field("limitBytes", out.limit_bytes),
       policy_field("action", out.action, policy_enum_decoder(kQuotaActionTexts))});
  return policy_decoded_or(std::move(done), std::move(out));
}

Result<StoredDevicePolicy> decode_stored_device_policy(const json::Value& value) {
  StoredDevicePolicy out;
  auto done = json::decode_record(
      value, "struct StoredDevicePolicy",
      {json::field("id", out.id), json::field("revision", out.revision),
       policy_field("source", out.source, policy_enum_decoder(kPolicySourceTexts)),
       policy_field("owner", out.owner, decode_policy_owner),
       policy_field("device", out.device, decode_device_identity),
       optional_policy_field("rateLimit", out.rate_limit, decode_rate_limit_policy),
       optional_policy_field("quota", out.quota, decode_traffic_quota_policy),
       policy_field("state", out.state, policy_enum_decoder(kPolicyStateTexts))});
  return policy_decoded_or(std::move(done), std::move(out));
}

Result<PolicySnapshot> decode_policy_snapshot(const json::Value& value) {
  PolicySnapshot out;
  auto done = json::decode_record(
      value, "struct PolicySnapshot",
      {json::field("schemaVersion", out.schema_version), json::field("revision", out.revision),
       policy_list_field("policies", out.policies, decode_stored_device_policy)});
  return policy_decoded_or(std::move(done), std::move(out));
}

Result<PolicySnapshot> decode_policy_file_payload(const json::Value& value) {
  PolicySnapshot out;
  // Same fields as decode_policy_snapshot. Only the record name in error messages differs, so a
  // bad policy file is reported as PolicyFilePayload.
  auto done = json::decode_record(
      value, "struct PolicyFilePayload",
      {json::field("schemaVersion", out.schema_version), json::field("revision", out.revision),
       policy_list_field("policies", out.policies, decode_stored_device_policy)});
  return policy_decoded_or(std::move(done), std::move(out));
}

Result<PolicyFileEnvelope> decode_policy_file_envelope(const json::Value& value) {
  PolicyFileEnvelope out;
  // The checksum is only read as text here; nothing in this function compares it with the payload.
  auto done = json::decode_record(value, "struct PolicyFileEnvelope",
                                  {policy_field("payload", out.payload, decode_policy_file_payload),
                                   json::field("checksum", out.checksum)});
  return policy_decoded_or(std::move(done), std::move(out));
}

Result<DevicePolicyInput> decode_device_policy_input(const json::Value& value) {
  DevicePolicyInput out;
  auto done = json::decode_record(
      value, "struct DevicePolicyInput",
      {policy_field("device", out.device, decode_device_identity),
       optional_policy_field("rateLimit", out.rate_limit, decode_rate_limit_policy),
       optional_policy_field("quota", out.quota, decode_traffic_quota_policy)});
  return policy_decoded_or(std::move(done), std::move(out));
}

// expectedRevision and idempotencyKey are required fields; an empty policies array is accepted at
// this level.
Result<PolicyMutationRequest> decode_policy_mutation_request(const json::Value& value) {
  PolicyMutationRequest out;
  auto done = json::decode_record(
      value, "struct PolicyMutationRequest",
      {json::field("expectedRevision", out.expected_revision),
       json::field("idempotencyKey", out.idempotency_key),
       policy_field("owner", out.owner, decode_policy_owner),
       policy_list_field("policies", out.policies, decode_device_policy_input)});
  return policy_decoded_or(std::move(done), std::move(out));
}

Result<PolicyChange> decode_policy_change(const json::Value& value) {
  PolicyChange out;
  auto done = json::decode_record(
      value, "struct PolicyChange",
      {policy_field("kind", out.kind, policy_enum_decoder(kPolicyChangeKindTexts)),
       policy_field("device", out.device, decode_device_identity)});
  return policy_decoded_or(std::move(done), std::move(out));
}

Result<PolicyPlan> decode_policy_plan(const json::Value& value) {
  PolicyPlan out;
  auto done = json::decode_record(
      value, "struct PolicyPlan",
      {json::field("id", out.id), json::field("baseRevision", out.base_revision),
       json::field("nextRevision", out.next_revision),
       policy_list_field("changes", out.changes, decode_policy_change),
       json::field("warnings", out.warnings)});
  return policy_decoded_or(std::move(done), std::move(out));
}

Result<PolicyApplyRequest> decode_policy_apply_request(const json::Value& value) {
  PolicyApplyRequest out;
  // Both the plan and the request it was made for are required, and a failure in either nested
  // decoder is returned as this record's error.
  auto done =
      json::decode_record(value, "struct PolicyApplyRequest",
                          {policy_field("plan", out.plan, decode_policy_plan),
                           policy_field("request", out.request, decode_policy_mutation_request)});
  return policy_decoded_or(std::move(done), std::move(out));
}

Result<PolicyRollbackRequest> decode_policy_rollback_request(const json::Value& value) {
  PolicyRollbackRequest out;
  auto done = json::decode_record(value, "struct PolicyRollbackRequest",
                                  {json::field("revision", out.revision)});
  return policy_decoded_or(std::move(done), std::move(out));
}

Result<TransactionState> decode_transaction_state(const json::Value& value) {
  return decode_policy_enum(value, kTransactionStateTexts);
}

Result<TransactionRecord> decode_transaction_record(const json::Value& value) {
  TransactionRecord out;
  // Records written before the request digest was kept have six members in their array form.
  const bool with_digest = !(value.is_array() && value.size() == 6);
  // The digest spec is built once and included only in the branch for the full record; like the
  // other specs, it captures out.request_digest by reference.
  json::FieldSpec digest =
      optional_policy_field("requestDigest", out.request_digest, json::read_string);
  // An object, or an array of any length other than 6, goes through the first list, where
  // requestDigest is optional. A six-element array uses the list without it, so request_digest
  // always stays none there. Example: a seven-element array goes through decode_record with the
  // digest spec included, while a six-element array never has its digest read.
  Result<void> done =
      with_digest
          ? json::decode_record(
                value, "struct TransactionRecord",
                {json::field("id", out.id), json::field("idempotencyKey", out.idempotency_key),
                 policy_field("state", out.state, decode_transaction_state),
                 policy_field("before", out.before, decode_policy_snapshot),
                 policy_field("desired", out.desired, decode_policy_snapshot),
                 optional_policy_field("error", out.error, json::read_string), digest})
          : json::decode_record(
                value, "struct TransactionRecord",
                {json::field("id", out.id), json::field("idempotencyKey", out.idempotency_key),
                 policy_field("state", out.state, decode_transaction_state),
                 policy_field("before", out.before, decode_policy_snapshot),
                 policy_field("desired", out.desired, decode_policy_snapshot),
                 optional_policy_field("error", out.error, json::read_string)});
  return policy_decoded_or(std::move(done), std::move(out));
}

Result<PolicyMutationRequest> deserialize_policy_mutation_request(std::string_view text) {
  return parse_policy_body<PolicyMutationRequest>(text, decode_policy_mutation_request);
}

Result<PolicyApplyRequest> parse_policy_apply_body(std::string_view text) {
  return parse_policy_body<PolicyApplyRequest>(text, decode_policy_apply_request);
}

Result<PolicySnapshot> parse_policy_snapshot_body(std::string_view text) {
  return parse_policy_body<PolicySnapshot>(text, decode_policy_snapshot);
}

Result<PolicyRollbackRequest> parse_policy_rollback_body(std::string_view text) {
  return parse_policy_body<PolicyRollbackRequest>(text, decode_policy_rollback_request);
}

// The policy file's checksum input is this compact form, so any change in its output changes the
// checksum of every policy file.
std::string to_compact_text(const json::Value& value) {
  return json::dump_compact(value);
}

std::string to_pretty_text(const json::Value& value) {
  return json::dump_pretty(value);
}

}  // namespace mp::policy

/*
 * Tests the strict JSON layer for policy types. On reading, a record may be an object with keys in
 * any order and unknown keys ignored, or an array of its fields in declaration order. Missing,
 * repeated, mistyped or out-of-range members are refused with fixed messages, some carrying a line
 * and column. On writing, to_json with to_compact_text emits members in declaration order and
 * leaves out absent optionals, so a null read in comes back as a missing key. The last test ties
 * each PolicyErrorCode to its wire name, HTTP status and two text forms.
 */
#include "policy/policy_json.hpp"

#include <gtest/gtest.h>

#include "policy/policy_error.hpp"
#include "utils/strict_json.hpp"

namespace mp::policy {
namespace policy_json_test {

// An owner member shared by several rows; putting it in twice builds the duplicate-owner case.
constexpr const char* kOwner = R"("owner":{"product":"app","instance":"one"})";

// Only adds the braces, so callers must put the commas between the members they join.
std::string request_with(std::string_view members) {
  return "{" + std::string(members) + "}";
}

TEST(PolicyMutationRequestDecoding, AcceptsAndRefusesAsTheReadingRulesSay) {
  struct Row {
    const char* name;
    std::string text;
    const char* error;  // nullptr: accepted
  };
  const std::string ok_policies = R"("policies":[])";
  // Each row either must decode or must fail with exactly the given message. The second row shows
  // that unknown keys are skipped at every level and that 18446744073709551615, the largest u64,
  // fits expectedRevision. The negative, fractional and string revisions fail with "invalid value"
  // or "invalid type" depending on the JSON kind. An empty object reports only the first missing
  // field in declaration order. In the array form a device is a tag followed by its value, and
  // nulls stand for absent limits. The nesting row places 128 arrays inside an object.
  const Row rows[] = {
      {"all four fields",
       request_with(std::string(R"("expectedRevision":0,"idempotencyKey":"k",)") + kOwner + "," +
                    ok_policies),
       nullptr},
      {"keys in any order with unknown keys everywhere",
       R"({"x":{"y":[1,2]},"policies":[{"device":{"value":"aa:bb:cc:dd:ee:ff","kind":"mac","z":1},"quota":{"enabled":false,"period":"day","limitBytes":0,"action":"notify","q":0}}],"owner":{"instance":"one","product":"app","o":null},"idempotencyKey":"k","expectedRevision":18446744073709551615})",
       nullptr},
      {"array form", R"([0,"k",["app","one"],[[["mac","aa:bb:cc:dd:ee:ff"],null,null]]])", nullptr},
      {"null rate limit and quota",
       R"({"expectedRevision":0,"idempotencyKey":"k","owner":{"product":"a","instance":"b"},"policies":[{"device":{"kind":"mac","value":"x"},"rateLimit":null,"quota":null}]})",
       nullptr},
      {"missing expectedRevision",
       request_with(std::string(R"("idempotencyKey":"k",)") + kOwner + "," + ok_policies),
       "missing field `expectedRevision`"},
      {"missing idempotencyKey",
       request_with(std::string(R"("expectedRevision":0,)") + kOwner + "," + ok_policies),
       "missing field `idempotencyKey`"},
      {"missing owner", request_with(R"("expectedRevision":0,"idempotencyKey":"k",)" + ok_policies),
       "missing field `owner`"},
      {"missing policies",
       request_with(std::string(R"("expectedRevision":0,"idempotencyKey":"k",)") + kOwner),
       "missing field `policies`"},
      {"first missing field in declaration order", "{}", "missing field `expectedRevision`"},
      {"owner twice",
       request_with(std::string(R"("expectedRevision":0,"idempotencyKey":"k",)") + kOwner + "," +
                    kOwner + "," + ok_policies),
       "duplicate field `owner` at line 1 column 93"},
      {"negative revision",
       request_with(std::string(R"("expectedRevision":-1,"idempotencyKey":"k",)") + kOwner + "," +
                    ok_policies),
       "invalid value: integer `-1`, expected u64"},
      {"fractional revision",
       request_with(std::string(R"("expectedRevision":1.5,"idempotencyKey":"k",)") + kOwner + "," +
                    ok_policies),
       "invalid type: floating point `1.5`, expected u64"},
      {"revision as text",
       request_with(std::string(R"("expectedRevision":"1","idempotencyKey":"k",)") + kOwner + "," +
                    ok_policies),
       "invalid type: string \"1\", expected u64"},
      {"key as number",
       request_with(std::string(R"("expectedRevision":1,"idempotencyKey":7,)") + kOwner + "," +
                    ok_policies),
       "invalid type: integer `7`, expected a string"},
      {"array of the wrong length", R"([0,"k"])",
       "invalid length 2, expected struct PolicyMutationRequest with 4 elements"},
      {"owner array of the wrong length", R"([0,"k",["app"],[]])",
       "invalid length 1, expected struct PolicyOwner with 2 elements"},
      {"request as text", R"("x")",
       "invalid type: string \"x\", expected struct PolicyMutationRequest"},
      {"upper-case kind",
       R"({"expectedRevision":0,"idempotencyKey":"k","owner":{"product":"a","instance":"b"},"policies":[{"device":{"kind":"MAC","value":"x"}}]})",
       "unknown variant `MAC`, expected `mac`"},
      {"device without kind",
       R"({"expectedRevision":0,"idempotencyKey":"k","owner":{"product":"a","instance":"b"},"policies":[{"device":{"value":"x"}}]})",
       "missing field `kind`"},
      {"device without value",
       R"({"expectedRevision":0,"idempotencyKey":"k","owner":{"product":"a","instance":"b"},"policies":[{"device":{"kind":"mac"}}]})",
       "missing field `value`"},
      {"unknown quota period",
       R"({"expectedRevision":0,"idempotencyKey":"k","owner":{"product":"a","instance":"b"},"policies":[{"device":{"kind":"mac","value":"x"},"quota":{"enabled":true,"period":"Day","limitBytes":1,"action":"block"}}]})",
       "unknown variant `Day`, expected one of `minute`, `hour`, `day`, `week`, `month`, "
       "`lifetime`"},
      {"unknown quota action",
       R"({"expectedRevision":0,"idempotencyKey":"k","owner":{"product":"a","instance":"b"},"policies":[{"device":{"kind":"mac","value":"x"},"quota":{"enabled":true,"period":"day","limitBytes":1,"action":"drop"}}]})",
       "unknown variant `drop`, expected `notify` or `block`"},
      {"rate limit enabled as text",
       R"({"expectedRevision":0,"idempotencyKey":"k","owner":{"product":"a","instance":"b"},"policies":[{"device":{"kind":"mac","value":"x"},"rateLimit":{"enabled":"yes","uploadBitsPerSecond":1,"downloadBitsPerSecond":1}}]})",
       "invalid type: string \"yes\", expected a boolean"},
      {"nesting beyond 128", "{\"x\":" + std::string(128, '[') + std::string(128, ']') + "}",
       "recursion limit exceeded at line 1 column 133"},
      {"trailing value", R"([0,"k",["a","b"],[]] {})", "trailing characters at line 1 column 22"},
      {"empty body", "  ", "EOF while parsing a value at line 1 column 2"},
  };
  // Accepted rows put the decoder's message in the failure output, so an unexpected refusal shows
  // its reason.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto decoded = deserialize_policy_mutation_request(row.text);
    if (row.error == nullptr) {
      EXPECT_TRUE(decoded.has_value()) << decoded.error().message();
    } else {
      ASSERT_FALSE(decoded.has_value());
      EXPECT_EQ(decoded.error().message(), row.error);
    }
  }
}

// The device value stays exactly as sent, with dashes and lower case, so decoding does no MAC
// normalization. Every nested field lands in the matching member of the hand-built request.
TEST(PolicyMutationRequestDecoding, ReadsEveryFieldIntoTheRecord) {
  auto decoded = deserialize_policy_mutation_request(
      R"({"expectedRevision":3,"idempotencyKey":"key","owner":{"product":"p","instance":"i"},"policies":[{"device":{"value":"aa-bb-cc-dd-ee-ff","kind":"mac"},"rateLimit":{"enabled":true,"uploadBitsPerSecond":8,"downloadBitsPerSecond":16},"quota":{"enabled":true,"period":"week","limitBytes":99,"action":"block"}}]})");
  ASSERT_TRUE(decoded.has_value()) << decoded.error().message();
  const PolicyMutationRequest expected{
      3,
      "key",
      {"p", "i"},
      {DevicePolicyInput{{"aa-bb-cc-dd-ee-ff"},
                         RateLimitPolicy{true, 8, 16},
                         TrafficQuotaPolicy{true, QuotaPeriod::week, 99, QuotaAction::block}}}};
  EXPECT_EQ(*decoded, expected);
}

// The apply body pairs a plan with the request that produced it. Each nested record may use either
// the object or the array form on its own, as the first row shows by mixing them.
TEST(PolicyRecordBodies, DecodeTheOtherRequestBodies) {
  struct Row {
    const char* name;
    std::string text;
    const char* error;
  };
  const Row apply_rows[] = {
      {"apply",
       R"({"plan":{"id":"p","baseRevision":0,"nextRevision":1,"changes":[{"kind":"delete","device":{"kind":"mac","value":"AA:BB:CC:DD:EE:FF"}}],"warnings":[]},"request":[0,"k",["a","b"],[]]})",
       nullptr},
      {"apply without request", R"({"plan":["p",0,1,[],[]]})", "missing field `request`"},
      {"plan array too short", R"({"plan":["p",0,1,[]],"request":[0,"k",["a","b"],[]]})",
       "invalid length 4, expected struct PolicyPlan with 5 elements"},
      {"unknown change kind",
       R"({"plan":["p",0,1,[{"kind":"remove","device":["mac","x"]}],[]],"request":[0,"k",["a","b"],[]]})",
       "unknown variant `remove`, expected one of `create`, `update`, `delete`"},
      {"device array without value",
       R"({"plan":["p",0,1,[{"kind":"create","device":["mac"]}],[]],"request":[0,"k",["a","b"],[]]})",
       "invalid length 0, expected struct variant DeviceIdentity::Mac with 1 element"},
  };
  // In the last apply row, ["mac"] is reported as length 0 because the tag is not counted; the Mac
  // variant needs one element after it.
  for (const auto& row : apply_rows) {
    SCOPED_TRACE(row.name);
    auto decoded = parse_policy_apply_body(row.text);
    if (row.error == nullptr) {
      EXPECT_TRUE(decoded.has_value()) << decoded.error().message();
    } else {
      ASSERT_FALSE(decoded.has_value());
      EXPECT_EQ(decoded.error().message(), row.error);
    }
  }
  // A rollback revision accepts the full u64 range, as the expected request field does.
  auto rollback = parse_policy_rollback_body(R"({"revision":18446744073709551615})");
  ASSERT_TRUE(rollback.has_value());
  EXPECT_EQ(rollback->revision, 18446744073709551615ULL);
  // An empty array is a wrong-length positional form, not a missing-field case.
  EXPECT_EQ(parse_policy_rollback_body("[]").error().message(),
            "invalid length 0, expected struct PolicyRollbackRequest with 1 element");
  EXPECT_EQ(parse_policy_snapshot_body("{}").error().message(), "missing field `schemaVersion`");
  // schemaVersion is a u32, so 4294967296, which is 2^32 and one past its maximum, is refused even
  // though it would fit a u64.
  EXPECT_EQ(parse_policy_snapshot_body(R"({"schemaVersion":4294967296,"revision":0,"policies":[]})")
                .error()
                .message(),
            "invalid value: integer `4294967296`, expected u32");
  // The source field accepts only its two listed names; any other string is an unknown variant.
  EXPECT_EQ(
      parse_policy_snapshot_body(
          R"({"schemaVersion":1,"revision":0,"policies":[{"id":"i","revision":1,"source":"other","owner":["a","b"],"device":["mac","x"],"state":"configured"}]})")
          .error()
          .message(),
      "unknown variant `other`, expected `marrowtide` or `imported_velnor`");
}

// The bare policy has neither a rate limit nor a quota, so both keys are missing from the output,
// while state still follows device in declaration order.
TEST(PolicyRecordWriting, KeepsDeclarationOrderAndLeavesAbsentMembersOut) {
  StoredDevicePolicy bare{"id-1",
                          4,
                          PolicySource::imported_velnor,
                          {"p", "i"},
                          {"AA:BB:CC:DD:EE:FF"},
                          std::nullopt,
                          std::nullopt,
                          PolicyState::effective};
  EXPECT_EQ(
      to_compact_text(to_json(bare)),
      R"({"id":"id-1","revision":4,"source":"imported_velnor","owner":{"product":"p","instance":"i"},"device":{"kind":"mac","value":"AA:BB:CC:DD:EE:FF"},"state":"effective"})");

  StoredDevicePolicy full = bare;
  // A disabled rate limit is still written with all its numbers. The quota limit of 2^64 − 1 comes
  // out as the exact integer.
  full.rate_limit = RateLimitPolicy{false, 7, 0};
  full.quota =
      TrafficQuotaPolicy{true, QuotaPeriod::lifetime, 18446744073709551615ULL, QuotaAction::notify};
  EXPECT_EQ(
      to_compact_text(to_json(full)),
      R"({"id":"id-1","revision":4,"source":"imported_velnor","owner":{"product":"p","instance":"i"},"device":{"kind":"mac","value":"AA:BB:CC:DD:EE:FF"},"rateLimit":{"enabled":false,"uploadBitsPerSecond":7,"downloadBitsPerSecond":0},"quota":{"enabled":true,"period":"lifetime","limitBytes":18446744073709551615,"action":"notify"},"state":"effective"})");

  // The enumerator named remove is written with the wire name "delete", which is also the name the
  // apply body reads.
  PolicyPlan plan{
      "plan-id", 2, 3, {PolicyChange{PolicyChangeKind::remove, {"AA:BB:CC:DD:EE:FF"}}}, {}};
  EXPECT_EQ(
      to_compact_text(to_json(plan)),
      R"({"id":"plan-id","baseRevision":2,"nextRevision":3,"changes":[{"kind":"delete","device":{"kind":"mac","value":"AA:BB:CC:DD:EE:FF"}}],"warnings":[]})");

  // A null rate limit reads as none and is written back without the key.
  auto reread = parse_policy_snapshot_body(
      R"({"policies":[{"state":"loaded","rateLimit":null,"device":{"value":"x","kind":"mac"},"owner":{"instance":"i","product":"p"},"source":"marrowtide","revision":0,"id":"a"}],"revision":1,"schemaVersion":1})");
  ASSERT_TRUE(reread.has_value()) << reread.error().message();
  // The input lists every key in reverse order, but the output follows declaration order at both
  // levels.
  EXPECT_EQ(
      to_compact_text(to_json(*reread)),
      R"({"schemaVersion":1,"revision":1,"policies":[{"id":"a","revision":0,"source":"marrowtide","owner":{"product":"p","instance":"i"},"device":{"kind":"mac","value":"x"},"state":"loaded"}]})");
}

// Client input errors map to 400, conflicts to 409, unavailable to 503, and verification or
// rollback failures to 500. to_text writes the code's name, a colon and the message, and leaves
// the field out.
TEST(PolicyErrorForms, TextDebugAndStatusFollowTheCode) {
  struct Row {
    PolicyErrorCode code;
    const char* wire;
    const char* name;
    std::uint16_t status;
  };
  const Row rows[] = {
      {PolicyErrorCode::validation_failed, "validation_failed", "ValidationFailed", 400},
      {PolicyErrorCode::capacity_exceeded, "capacity_exceeded", "CapacityExceeded", 400},
      {PolicyErrorCode::revision_conflict, "revision_conflict", "RevisionConflict", 409},
      {PolicyErrorCode::conflict, "conflict", "Conflict", 409},
      {PolicyErrorCode::unavailable, "unavailable", "Unavailable", 503},
      {PolicyErrorCode::verification_failed, "verification_failed", "VerificationFailed", 500},
      {PolicyErrorCode::rollback_failed, "rollback_failed", "RollbackFailed", 500},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.wire);
    EXPECT_EQ(wire_code(row.code), row.wire);
    EXPECT_EQ(http_status(row.code), row.status);
    EXPECT_EQ(to_text(policy_error(row.code, "m", "f")), std::string(row.name) + ": m");
  }
  // The debug form escapes the quotes inside the message and wraps a present field in Some(...).
  const auto error = policy_error(PolicyErrorCode::validation_failed, "say \"hi\"", "owner");
  EXPECT_EQ(
      to_debug_text(error),
      R"(PolicyError { code: ValidationFailed, message: "say \"hi\"", field: Some("owner") })");
  // Passing true selects the multi-line form with four-space indentation and trailing commas; a
  // missing field prints None.
  EXPECT_EQ(to_debug_text(policy_error(PolicyErrorCode::conflict, "x"), true),
            "PolicyError {\n    code: Conflict,\n    message: \"x\",\n    field: None,\n}");
}

}  // namespace policy_json_test
}  // namespace mp::policy

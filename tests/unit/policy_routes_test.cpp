/*
 * Tests the HTTP handlers for policy routes, which take a shared PolicyEngineHandle that may be
 * null. Bodies are parsed before the engine is consulted, and engine errors become JSON error
 * replies carrying a code, a message and sometimes a field. An engine that throws leaves its
 * handle answering 503 to later requests.
 */
#include "policy/api/policy_routes.hpp"

#include <stdexcept>

#include <gtest/gtest.h>

#include "policy/policy_engine_handle.hpp"
#include "support/policy_fixture.hpp"

namespace mp::policy {
namespace policy_routes_test {

// Builds a POST to the plan path; an absent body and an empty body give different errors, as the
// first test's rows show.
HttpRequest post(std::optional<std::string> body) {
  return HttpRequest{"POST", "/api/v1/policies/plan", {}, std::move(body)};
}

// With a null handle, 503 comes only after the body has parsed, so each malformed body still gets
// 400 with its parse error.
TEST(PolicyRoutes, BodiesAreDecodedBeforeTheEngineIsAsked) {
  struct Row {
    const char* name;
    std::optional<std::string> body;
    std::uint16_t status;
    std::string reply;
  };
  // The array form of a request is accepted; in the trailing-text row, column 22 is the 1 that
  // follows the 20-character array and a space.
  const Row rows[] = {
      {"no body", std::nullopt, 400,
       R"({"status":"error","data":null,"message":"invalid JSON request body: request body is required"})"},
      {"empty body", "", 400,
       R"({"status":"error","data":null,"message":"invalid JSON request body: EOF while parsing a value at line 1 column 0"})"},
      {"second value", R"([0,"k",["a","b"],[]] 1)", 400,
       R"({"status":"error","data":null,"message":"invalid JSON request body: trailing characters at line 1 column 22"})"},
      {"well-formed, no engine", R"([0,"k",["a","b"],[]])", 503,
       R"({"status":"error","error":{"code":"unavailable","message":"policy engine is unavailable"}})"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto reply = handle_policy_plan(nullptr, post(row.body));
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->status_code, row.status);
    EXPECT_EQ(reply->content_type, "application/json");
    EXPECT_EQ(reply->body, row.reply);
  }
  // The snapshot route has no body to decode and answers 503 at once.
  auto snapshot = handle_get_policies(nullptr, HttpRequest{"GET", "/api/v1/policies", {}, {}});
  EXPECT_EQ(snapshot->status_code, 503);
}

TEST(PolicyRoutes, OperationErrorsCarryCodeMessageAndField) {
  test::TempDir dir;
  test::MemoryMapsState maps;
  // A fresh engine over an empty directory is at revision 0, so expectedRevision 5 conflicts and
  // the error names the field.
  auto engine = test::open_test_engine(dir.path(), maps);
  ASSERT_TRUE(engine.has_value());
  auto handle = std::make_shared<PolicyEngineHandle>(std::move(*engine));
  auto stale = handle_policy_plan(
      handle,
      post(
          R"({"expectedRevision":5,"idempotencyKey":"k","owner":{"product":"a","instance":"b"},"policies":[]})"));
  EXPECT_EQ(stale->status_code, 409);
  EXPECT_EQ(
      stale->body,
      R"({"status":"error","error":{"code":"revision_conflict","message":"expected revision 5, current revision is 0","field":"expectedRevision"}})");
  // No transaction has run yet, so rollback fails with 500 and rollback_failed.
  auto rollback = handle_policy_rollback(handle, post(R"({"revision":5})"));
  EXPECT_EQ(rollback->status_code, 500);
  EXPECT_EQ(
      rollback->body,
      R"({"status":"error","error":{"code":"rollback_failed","message":"no transaction is available for rollback"}})");
  auto current = handle_get_policies(handle, HttpRequest{"GET", "/api/v1/policies", {}, {}});
  EXPECT_EQ(
      current->body,
      R"({"status":"success","data":{"schemaVersion":1,"revision":0,"policies":[]},"message":null})");
}

// An engine whose every operation throws, as a fault in the engine would.
class ThrowingEngine final : public PolicyEngine {
 public:
  PolicySnapshot snapshot() const override { throw std::runtime_error("boom"); }
  std::expected<PolicyPlan, PolicyError> plan(const PolicyMutationRequest&) override {
    throw std::runtime_error("boom");
  }
  std::expected<PolicySnapshot, PolicyError> apply(const PolicyPlan&,
                                                   const PolicyMutationRequest&) override {
    throw std::runtime_error("boom");
  }
  std::expected<void, PolicyError> verify(const PolicySnapshot&) override {
    throw std::runtime_error("boom");
  }
  std::expected<PolicySnapshot, PolicyError> rollback(std::uint64_t) override {
    throw std::runtime_error("boom");
  }
  PolicyEngineHealth health() override { throw std::runtime_error("boom"); }
};

// The first throw escapes the handler as an absent reply; later requests on the same handle must
// get a 503 reply about the poisoned lock.
TEST(PolicyRoutes, AnOperationThatThrowsPoisonsTheLockForLaterRequests) {
  auto handle = std::make_shared<PolicyEngineHandle>(std::make_unique<ThrowingEngine>());
  auto first = handle_policy_rollback(handle, post(R"({"revision":1})"));
  ASSERT_FALSE(first.has_value());  // answered 500 by the router
  auto later = handle_policy_rollback(handle, post(R"({"revision":1})"));
  // This time a reply is present: the poisoned state is reported as 503.
  ASSERT_TRUE(later.has_value());
  EXPECT_EQ(later->status_code, 503);
  EXPECT_EQ(
      later->body,
      R"({"status":"error","error":{"code":"unavailable","message":"policy engine lock is poisoned"}})");
  // The lock is free again: another request does not wait forever.
  EXPECT_EQ(
      handle_get_policies(handle, HttpRequest{"GET", "/api/v1/policies", {}, {}})->status_code,
      503);
}

}  // namespace policy_routes_test
}  // namespace mp::policy

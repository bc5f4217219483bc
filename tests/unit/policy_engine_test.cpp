/*
 * Tests for the policy engine, run over a temporary data directory and in-memory kernel maps so
 * that every effect can be read back directly. The fixture opens an engine in SetUp, and reopen()
 * drops it and opens a fresh one over the same directory and maps, which stands for a process
 * restart. Tests drive plan then apply (often through plan_and_apply), rollback, verify and
 * health. They check the reply, the engine's snapshot, the maps, the policy file and the
 * transaction journal. Fault hooks on the maps (before_change, lose_writes) and FaultyPolicyFs
 * make chosen kernel writes or file steps fail.
 */
#include "policy/policy_engine.hpp"

#include <functional>
#include <limits>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "policy/policy_json.hpp"
#include "support/faulty_policy_fs.hpp"
#include "support/policy_fixture.hpp"
#include "utils/sha256.hpp"
#include "utils/strict_json.hpp"

namespace mp::policy {
namespace policy_engine_test {

using test::MemoryMapsState;
using test::mutation;
using test::owner;
using test::plan_and_apply;
using test::quota_input;
using test::rate_input;
using test::TempDir;

// Fixed device MACs that match the text MACs "02:00:00:00:00:01" and "02:00:00:00:00:02" used in
// the requests, so map entries can be looked up by key.
constexpr MacAddress kDevice1 = {0x02, 0, 0, 0, 0, 0x01};
constexpr MacAddress kDevice2 = {0x02, 0, 0, 0, 0, 0x02};

class PolicyEngineTest : public ::testing::Test {
 protected:
  // A failed open stops the test here, so no test body runs with a null engine_.
  void SetUp() override {
    auto opened = test::open_test_engine(dir_.path(), maps_);
    ASSERT_TRUE(opened.has_value()) << opened.error().message;
    engine_ = std::move(*opened);
  }

  void reopen() {
    // The old engine is destroyed before the new one opens over the same files, so the two never
    // overlap.
    engine_.reset();
    auto opened = test::open_test_engine(dir_.path(), maps_);
    ASSERT_TRUE(opened.has_value()) << opened.error().message;
    engine_ = std::move(*opened);
  }

  // Declared before engine_, so it is destroyed after the engine that writes into it.
  TempDir dir_;
  // Shared by every engine the fixture opens, which lets a reopened engine see (and rewrite) what
  // the previous one left in the maps.
  MemoryMapsState maps_;
  std::unique_ptr<EbpfPolicyEngine> engine_;
};

TEST_F(PolicyEngineTest, PlanListsTheOwnersChangesWithoutStoringAnything) {
  ASSERT_TRUE(plan_and_apply(*engine_, mutation(0, "k1",
                                                {rate_input("02:00:00:00:00:01", 800, 0),
                                                 rate_input("02:00:00:00:00:02", 800, 0)}))
                  .has_value());
  // Another owner's policy plays no part in this owner's plan.
  ASSERT_TRUE(plan_and_apply(*engine_, mutation(1, "k2", {rate_input("02:00:00:00:00:03", 8, 0)},
                                                owner("other", "x")))
                  .has_value());
  // Against revision 2 the request drops device 01, repeats device 02 and adds device 04.
  auto plan = engine_->plan(mutation(
      2, "k3", {rate_input("02:00:00:00:00:02", 800, 0), rate_input("02:00:00:00:00:04", 8, 0)}));
  ASSERT_TRUE(plan.has_value());
  // Both earlier applies raised the revision, including the other owner's, so the base is 2 and
  // the next revision is 3.
  EXPECT_EQ(plan->base_revision, 2u);
  EXPECT_EQ(plan->next_revision, 3u);
  // Only the id's length is checked; its content is not fixed by this test.
  EXPECT_EQ(plan->id.size(), 36u);
  EXPECT_TRUE(plan->warnings.empty());
  // Device 02 counts as an update even though its rate is unchanged. Device 03 belongs to the
  // other owner and is absent.
  const std::vector<PolicyChange> changes = {{PolicyChangeKind::remove, {"02:00:00:00:00:01"}},
                                             {PolicyChangeKind::update, {"02:00:00:00:00:02"}},
                                             {PolicyChangeKind::create, {"02:00:00:00:00:04"}}};
  EXPECT_EQ(plan->changes, changes);
  // Planning stored nothing: the revision is still 2.
  EXPECT_EQ(engine_->snapshot().revision, 2u);

  // The expected revision (1) is stale, so planning is refused with the field that caused it.
  EXPECT_EQ(engine_->plan(mutation(1, "k3", {})).error(),
            policy_error(PolicyErrorCode::revision_conflict,
                         "expected revision 1, current revision is 2", "expectedRevision"));
}

TEST_F(PolicyEngineTest, ApplyWritesKernelFileAndJournalThenCommits) {
  // Leftover kernel state for both devices, used below to show what the apply clears.
  maps_.traffic[kDevice2] = TrafficCounters{0, 0, 50, 70};
  maps_.buckets[kDevice1] = TokenBucketState{};
  maps_.quota_block[kDevice2] = 1;
  auto applied = plan_and_apply(
      *engine_, mutation(0, "k1",
                         {rate_input("02:00:00:00:00:01", 400, 800),
                          quota_input("02:00:00:00:00:02", QuotaPeriod::hour, 500)}));
  ASSERT_TRUE(applied.has_value()) << applied.error().message;
  EXPECT_EQ(applied->revision, 1u);
  for (const auto& policy : applied->policies) EXPECT_EQ(policy.state, PolicyState::effective);
  EXPECT_EQ(engine_->snapshot(), *applied);

  ASSERT_EQ(maps_.rate_limit.size(), 1u);
  // The rates come back divided by eight: 800 becomes 100 and 400 becomes 50.
  EXPECT_EQ(maps_.rate_limit[kDevice1].rx_limit, 100u);
  EXPECT_EQ(maps_.rate_limit[kDevice1].tx_limit, 50u);
  ASSERT_EQ(maps_.quota_limit.size(), 1u);
  EXPECT_EQ(maps_.quota_limit[kDevice2].thresholds[1], 620u);
  // The apply cleared the token-bucket and quota-block entries the maps held beforehand.
  EXPECT_TRUE(maps_.buckets.empty());
  EXPECT_TRUE(maps_.quota_block.empty());

  SystemPolicyFs fs;
  EXPECT_EQ(*load_policy_file(fs, dir_.path() / "policies-v1.json"), *applied);
  auto journal = read_transaction_journal(fs, journal_paths(dir_.path()));
  ASSERT_TRUE(journal.has_value() && journal->has_value());
  EXPECT_EQ((*journal)->state, TransactionState::committed);
  EXPECT_EQ((*journal)->desired, *applied);
  // The first apply starts from an empty snapshot, which the journal keeps as its before state.
  EXPECT_EQ((*journal)->before, PolicySnapshot{});

  EXPECT_TRUE(engine_->verify(*applied).has_value());
  const auto health = engine_->health();
  EXPECT_EQ(health.data_plane, DataPlaneState::healthy);
  EXPECT_EQ(health.revision, 1u);
  EXPECT_EQ(health.interface, "lan-test");
  EXPECT_TRUE(health.reasons.empty());

  // Restart keeps the revision and rewrites the kernel from the file.
  maps_.rate_limit.clear();
  // With the rate map emptied, the restart reads the policy file and writes the entry back into
  // the kernel.
  reopen();
  EXPECT_EQ(engine_->snapshot(), *applied);
  EXPECT_EQ(maps_.rate_limit.size(), 1u);
}

TEST_F(PolicyEngineTest, ApplyRefusesStaleOrMismatchedPlans) {
  const auto request = mutation(0, "k1", {rate_input("02:00:00:00:00:01", 800, 0)});
  // A plan made against revision 0 goes stale once another apply raises the revision to 1.
  auto stale_plan = engine_->plan(request);
  ASSERT_TRUE(stale_plan.has_value());
  ASSERT_TRUE(plan_and_apply(*engine_, mutation(0, "other", {})).has_value());
  EXPECT_EQ(engine_->apply(*stale_plan, request).error(),
            policy_error(PolicyErrorCode::revision_conflict,
                         "policy revision changed after plan creation", "expectedRevision"));

  const auto fresh = mutation(1, "k2", {rate_input("02:00:00:00:00:01", 800, 0)});
  auto plan = engine_->plan(fresh);
  ASSERT_TRUE(plan.has_value());
  // The plan no longer matches what planning the request would give, so apply refuses it as a
  // conflict.
  plan->next_revision = 7;
  EXPECT_EQ(engine_->apply(*plan, fresh).error(),
            policy_error(PolicyErrorCode::conflict, "plan does not match requested mutation"));
  auto bad = fresh;
  // An invalid MAC in the request is caught by validation even though the plan itself now matches.
  bad.policies[0].device.value = "nope";
  plan->next_revision = 2;
  EXPECT_EQ(
      engine_->apply(*plan, bad).error(),
      policy_error(PolicyErrorCode::validation_failed, "invalid MAC address", "device.value"));
  // None of the three refusals changed the revision.
  EXPECT_EQ(engine_->snapshot().revision, 1u);
}

TEST_F(PolicyEngineTest, ReplayOfACommittedKeyNeedsTheSameRequest) {
  const auto request = mutation(0, "k1", {rate_input("02:00:00:00:00:01", 800, 0)});
  auto plan = engine_->plan(request);
  ASSERT_TRUE(plan.has_value());
  auto first = engine_->apply(*plan, request);
  ASSERT_TRUE(first.has_value());
  // The same request with its old plan answers the current snapshot, writing nothing.
  const auto changes = maps_.changes;
  auto replay = engine_->apply(*plan, request);
  ASSERT_TRUE(replay.has_value());
  EXPECT_EQ(*replay, *first);
  EXPECT_EQ(maps_.changes, changes);
  // A different request under the same key is refused instead of answered as done.
  auto different = request;
  // Same key and plan, but a different rate.
  different.policies[0] = rate_input("02:00:00:00:00:01", 1600, 0);
  EXPECT_EQ(
      engine_->apply(*plan, different).error(),
      policy_error(PolicyErrorCode::conflict, "idempotency key reused with a different request"));
  EXPECT_EQ(engine_->snapshot(), *first);
}

TEST_F(PolicyEngineTest, ReplayMatchesTheRequestAsTheEngineReadsIt) {
  const auto request = mutation(
      0, "k1", {rate_input("82:21:cf:28:68:d8", 800, 0), rate_input("02:00:00:00:00:01", 1600, 0)});
  auto plan = engine_->plan(request);
  ASSERT_TRUE(plan.has_value());
  auto first = engine_->apply(*plan, request);
  ASSERT_TRUE(first.has_value());

  struct Row {
    const char* name;
    std::function<void(PolicyMutationRequest&)> change;
    bool replays;
  };
  // Each row changes one thing in the request, and says whether the result still counts as the
  // same request under key k1.
  const Row rows[] = {
      {"the MAC spelt with hyphens in upper case",
       [](auto& r) { r.policies[0].device.value = "82-21-CF-28-68-D8"; }, true},
      {"the devices in another order", [](auto& r) { std::swap(r.policies[0], r.policies[1]); },
       true},
      {"another device", [](auto& r) { r.policies[0].device.value = "82:21:cf:28:68:d9"; }, false},
      {"another rate", [](auto& r) { r.policies[0].rate_limit->upload_bits_per_second = 808; },
       false},
      {"a MAC that does not normalise", [](auto& r) { r.policies[0].device.value = "82"; }, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto retry = request;
    row.change(retry);
    // The map change log is taken per row, so each row's replay must write nothing.
    const auto changes = maps_.changes;
    const auto replay = engine_->apply(*plan, retry);
    if (row.replays) {
      ASSERT_TRUE(replay.has_value()) << replay.error().message;
      EXPECT_EQ(*replay, *first);
    } else {
      // A MAC that fails to normalise gets the reuse conflict here, not the validation error a
      // fresh request would get.
      EXPECT_EQ(replay.error(), policy_error(PolicyErrorCode::conflict,
                                             "idempotency key reused with a different request"));
    }
    EXPECT_EQ(maps_.changes, changes);
    EXPECT_EQ(engine_->snapshot(), *first);
  }

  // A record kept by an earlier version digested the request as sent: the same bytes replay.
  auto earlier = *engine_->last_transaction();
  // The digest is taken over the compact JSON text of the request exactly as sent, before any
  // normalisation.
  earlier.request_digest = sha256_hex(to_compact_text(to_json(request)));
  SystemPolicyFs fs;
  ASSERT_TRUE(write_transaction_journal(fs, journal_paths(dir_.path()), earlier).has_value());
  reopen();
  // After the restart, the record is read back with that digest, and the identical request still
  // replays.
  EXPECT_TRUE(engine_->apply(*plan, request).has_value());
}

TEST_F(PolicyEngineTest, KernelFailuresRollBackAndTheRecordSaysWhy) {
  // A policy for the router's own MAC plans but fails in the kernel write.
  const auto router = mutation(0, "k1", {rate_input("02:aa:aa:aa:aa:01", 800, 0)});
  auto plan = engine_->plan(router);
  ASSERT_TRUE(plan.has_value());
  // The plan succeeded, but the kernel write is refused, so the apply fails as unavailable.
  EXPECT_EQ(engine_->apply(*plan, router).error(),
            policy_error(PolicyErrorCode::unavailable, "data-plane apply failed"));
  ASSERT_TRUE(engine_->last_transaction().has_value());
  EXPECT_EQ(engine_->last_transaction()->state, TransactionState::rolled_back);
  EXPECT_EQ(engine_->last_transaction()->error,
            "apply failed: refusing to apply traffic policy to protected router MAC "
            "02:AA:AA:AA:AA:01");
  // The rollback left the empty snapshot in place.
  EXPECT_EQ(engine_->snapshot(), PolicySnapshot{});

  // The same key is new again after a rollback; a failing map write is rolled back too.
  int writes = 0;
  // Only the first write to WEMB_QUOTA_LIM fails, so the rollback that follows can write its
  // changes back.
  maps_.before_change = [&writes](std::string_view map) -> std::optional<Error> {
    if (map == "WEMB_QUOTA_LIM" && ++writes == 1) return Error("write a key of map WEMB_QUOTA_LIM");
    return std::nullopt;
  };
  // Revision 0 and key k1 are used again, because the rollback left the revision at 0 and freed
  // the key.
  const auto quota = mutation(0, "k1",
                              {rate_input("02:00:00:00:00:01", 800, 0),
                               quota_input("02:00:00:00:00:02", QuotaPeriod::day, 9)});
  EXPECT_EQ(plan_and_apply(*engine_, quota).error(),
            policy_error(PolicyErrorCode::unavailable, "data-plane apply failed"));
  EXPECT_TRUE(maps_.rate_limit.empty());
  EXPECT_TRUE(maps_.quota_limit.empty());
  // The rollback succeeded, so nothing is left changed and health stays healthy.
  EXPECT_EQ(engine_->health().data_plane, DataPlaneState::healthy);

  // The rollback's own write failing leaves rollback_failed and a degraded health.
  maps_.before_change = nullptr;
  ASSERT_TRUE(plan_and_apply(*engine_, mutation(0, "k2", {rate_input("02:00:00:00:00:01", 800, 0)}))
                  .has_value());
  // Every map write now fails, so both the apply and its rollback fail.
  maps_.before_change = [](std::string_view map) -> std::optional<Error> {
    return Error(fmt::format("write a key of map {}", map));
  };
  // The request's expected revision is 1, because the k2 apply above is now the current revision.
  const auto failed = plan_and_apply(*engine_, mutation(1, "k3", {}));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().code, PolicyErrorCode::rollback_failed);
  EXPECT_EQ(failed.error().message.rfind("restore data plane: ", 0), 0u);
  maps_.before_change = nullptr;
  const auto health = engine_->health();
  EXPECT_EQ(health.data_plane, DataPlaneState::degraded);
  ASSERT_FALSE(health.reasons.empty());
  // The degraded reason wraps the error of the transaction that did not complete.
  EXPECT_EQ(health.reasons[0].rfind("last policy transaction did not complete: ", 0), 0u);
}

TEST_F(PolicyEngineTest, HealthIsDegradedOnlyWhenAFailureMayHaveChangedSomething) {
  ASSERT_TRUE(plan_and_apply(*engine_, mutation(0, "k1", {rate_input("02:00:00:00:00:01", 800, 0)}))
                  .has_value());
  // The fixture's engine is closed so that only the engines opened in the loop use the directory.
  engine_.reset();
  const auto second = mutation(1, "k2", {rate_input("02:00:00:00:00:02", 800, 0)});
  // Each journal write takes these six file steps, so step kJournalSteps + 1 is the first step of
  // the second journal write.
  constexpr std::size_t kJournalSteps = 6;  // mkdir, open, write, fsync, rename, dirsync
  struct Row {
    const char* name;
    bool explicit_rollback;  // else an apply of `second`
    std::size_t failing_file_step;
    bool kernel_write_fails;
    std::string error;
    bool degraded;
  };
  // Step 1 fails before anything can change, so health stays healthy. In the third row the kernel
  // write fails, and then the rollback's journal write fails at its first step, so what the kernel
  // holds is uncertain.
  const Row rows[] = {
      {"explicit rollback whose first journal write fails", true, 1, false,
       "Unavailable: create journal directory: Input/output error (os error 5)", false},
      {"apply whose first journal write fails", false, 1, false,
       "Unavailable: create journal directory: Input/output error (os error 5)", false},
      {"apply whose kernel write fails and whose rollback cannot journal", false, kJournalSteps + 1,
       true, "Unavailable: create journal directory: Input/output error (os error 5)", true},
  };
  // An explicit rollback whose record lands but whose directory flush fails goes on and stands
  // (PolicyFaults.WhatSurvivesEachFailureOfAnExplicitRollback).
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // A start without faults first finishes what the row before left unfinished.
    ASSERT_TRUE(test::open_test_engine(dir_.path(), maps_).has_value());
    // This engine fails the given file step, counting every step from its open onward.
    auto opened = test::open_test_engine(
        dir_.path(), maps_, std::make_shared<test::FaultyPolicyFs>(row.failing_file_step));
    ASSERT_TRUE(opened.has_value());
    auto& engine = **opened;
    if (row.kernel_write_fails) {
      maps_.before_change = [](std::string_view) -> std::optional<Error> {
        return Error("write a key: Input/output error (os error 5)");
      };
    }
    // The explicit rollback targets the revision the last transaction started from.
    const auto failed = row.explicit_rollback
                            ? engine.rollback(engine.last_transaction()->before.revision).error()
                            : plan_and_apply(engine, second).error();
    // The hook is cleared right away so that later opens and health checks write normally.
    maps_.before_change = nullptr;
    EXPECT_EQ(to_text(failed), row.error);
    const auto health = engine.health();
    EXPECT_EQ(health.data_plane, row.degraded ? DataPlaneState::degraded : DataPlaneState::healthy);
    if (row.degraded) {
      ASSERT_FALSE(health.reasons.empty());
      // The health reason repeats the text of the error the operation returned.
      EXPECT_EQ(health.reasons[0], "last policy transaction did not complete: " + row.error);
    } else {
      EXPECT_TRUE(health.reasons.empty());
    }
  }
}

TEST_F(PolicyEngineTest, VerifyComparesTheSnapshotAndTheKernel) {
  auto applied =
      plan_and_apply(*engine_, mutation(0, "k1", {rate_input("02:00:00:00:00:01", 800, 0)}));
  ASSERT_TRUE(applied.has_value());
  EXPECT_TRUE(engine_->verify(*applied).has_value());

  auto older = *applied;
  // A snapshot with an older revision is refused before any policy is compared.
  older.revision = 0;
  EXPECT_EQ(engine_->verify(older).error(),
            policy_error(PolicyErrorCode::verification_failed,
                         "snapshot revision 0 is not the current revision 1"));
  auto changed = *applied;
  // Same revision, but different policies, is refused as a policy mismatch.
  changed.policies[0].rate_limit->upload_bits_per_second = 1600;
  EXPECT_EQ(engine_->verify(changed).error(),
            policy_error(PolicyErrorCode::verification_failed,
                         "snapshot policies differ from the current policies"));

  // A device removed behind the engine's back: verify and health report it until the next
  // successful write puts the entry back.
  maps_.rate_limit.erase(kDevice1);
  // The message lists the expected and actual kernel state: device 01 is expected with limits 0
  // and 100, while the maps now hold nothing.
  EXPECT_EQ(engine_->verify(*applied).error(),
            policy_error(PolicyErrorCode::verification_failed,
                         "kernel policy state mismatch: expected KernelPolicyState { "
                         "rate_limits: {[2, 0, 0, 0, 0, 1]: [0, 100]}, quota_thresholds: {} }, "
                         "actual KernelPolicyState { rate_limits: {}, quota_thresholds: {} }"));
  const auto health = engine_->health();
  EXPECT_EQ(health.data_plane, DataPlaneState::degraded);
  // The missing map entry is the only reason health gives.
  EXPECT_EQ(health.reasons, std::vector<std::string>{std::string(kMapsDifferReason)});
  // A successful write of the same policy puts the entry back and health recovers.
  ASSERT_TRUE(plan_and_apply(*engine_, mutation(1, "k2", {rate_input("02:00:00:00:00:01", 800, 0)}))
                  .has_value());
  EXPECT_EQ(engine_->health().data_plane, DataPlaneState::healthy);
}

TEST_F(PolicyEngineTest, RollbackReturnsToTheBeforeSnapshotAndCanRepeat) {
  // With no transaction recorded yet, there is nothing to roll back to.
  EXPECT_EQ(engine_->rollback(0).error(), policy_error(PolicyErrorCode::rollback_failed,
                                                       "no transaction is available for rollback"));
  auto first =
      plan_and_apply(*engine_, mutation(0, "k1", {rate_input("02:00:00:00:00:01", 800, 0)}));
  ASSERT_TRUE(first.has_value());
  auto second =
      plan_and_apply(*engine_, mutation(1, "k2", {rate_input("02:00:00:00:00:02", 800, 0)}));
  ASSERT_TRUE(second.has_value());
  // Revision 2 is the current revision; only the before revision of the last transaction (1) is
  // offered.
  EXPECT_EQ(engine_->rollback(2).error(),
            policy_error(PolicyErrorCode::rollback_failed,
                         "requested rollback revision is not available"));
  // The same rollback is run twice in a row, and the second run reaches the same state as the
  // first.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    auto back = engine_->rollback(1);
    ASSERT_TRUE(back.has_value()) << back.error().message;
    EXPECT_EQ(*back, *first);
    // An explicit rollback records this fixed text as its error.
    EXPECT_EQ(engine_->last_transaction()->error, "explicit rollback");
    EXPECT_TRUE(maps_.rate_limit.contains(kDevice1));
    EXPECT_FALSE(maps_.rate_limit.contains(kDevice2));
  }
  // After a restart with the journal rolled back, the same rollback still works.
  reopen();
  EXPECT_EQ(engine_->snapshot(), *first);
  // After the restart, the rolled-back journal still allows rollback to revision 1.
  EXPECT_TRUE(engine_->rollback(1).has_value());
  // The next apply reuses revision 2.
  auto again = plan_and_apply(*engine_, mutation(1, "k3", {}));
  ASSERT_TRUE(again.has_value());
  // The revision went back to 1, so the next apply takes 2 again.
  EXPECT_EQ(again->revision, 2u);
}

TEST_F(PolicyEngineTest, RefusesWhatThePolicyFileCouldNeverHoldBeforeJournaling) {
  std::vector<DevicePolicyInput> many;
  // Owner a holds 1000 devices, which stay in the snapshot alongside any other owner's.
  for (std::size_t i = 0; i < 1000; ++i) many.push_back(rate_input(test::device_mac(i), 8, 0));
  ASSERT_TRUE(plan_and_apply(*engine_, mutation(0, "k1", many, owner("a", "1"))).has_value());
  std::vector<DevicePolicyInput> more;
  // Owner b asks for 25 more, 1025 in total.
  for (std::size_t i = 1000; i < 1025; ++i) more.push_back(rate_input(test::device_mac(i), 8, 0));
  // Copies of the kernel change log and the journal bytes, kept to show that the refusals below
  // write neither.
  const auto changes = maps_.changes;
  const auto journal_before = test::read_file(dir_.path() / "transaction-v1.json");
  // 1025 policies in all: plan passes, apply refuses before anything is written.
  auto plan = engine_->plan(mutation(1, "k2", more, owner("b", "1")));
  ASSERT_TRUE(plan.has_value());
  // The policy count limit is checked at apply, over all owners together, before any journal
  // write.
  EXPECT_EQ(engine_->apply(*plan, mutation(1, "k2", more, owner("b", "1"))).error(),
            policy_error(PolicyErrorCode::capacity_exceeded,
                         "policy count exceeds the supported maximum", "policies"));
  // An owner text that makes the file too large.
  auto wide = mutation(1, "k3", {rate_input("02:00:00:00:ff:01", 8, 0)},
                       owner(std::string(1100, 'p'), "1"));
  // The device built above is replaced by 20 other devices.
  wide.policies.clear();
  for (std::size_t i = 2000; i < 2020; ++i)
    wide.policies.push_back(rate_input(test::device_mac(i), 8, 0));
  // The very long owner text is what pushes the policy file past 1 MiB.
  wide.owner.product = std::string(60000, 'p');
  EXPECT_EQ(
      plan_and_apply(*engine_, wide).error(),
      policy_error(PolicyErrorCode::capacity_exceeded, "policy file exceeds 1 MiB", "policies"));
  // Neither refusal touched the kernel maps, the journal or the revision.
  EXPECT_EQ(maps_.changes, changes);
  EXPECT_EQ(test::read_file(dir_.path() / "transaction-v1.json"), journal_before);
  EXPECT_EQ(engine_->snapshot().revision, 1u);
}

TEST_F(PolicyEngineTest, TheLastRevisionTakesNoFurtherChange) {
  // The largest revision there is; raising it by one would wrap around to 0.
  constexpr auto kLast = std::numeric_limits<std::uint64_t>::max();
  const PolicySnapshot last{kPolicySchemaVersion, kLast, {}};
  // The policy file is written directly, so the reopened engine starts at that revision.
  test::write_file(dir_.path() / "policies-v1.json", encode_policy_file(last));
  reopen();
  ASSERT_EQ(engine_->snapshot(), last);

  const auto request = mutation(kLast, "k1", {rate_input("02:00:00:00:00:01", 800, 0)});
  const auto refused = policy_error(PolicyErrorCode::capacity_exceeded,
                                    "policy revision 18446744073709551615 cannot be raised");
  const auto plan = engine_->plan(request);
  // When planning wrongly succeeds, the message shows the next revision it computed.
  ASSERT_FALSE(plan.has_value()) << "nextRevision " << plan->next_revision;
  EXPECT_EQ(plan.error(), refused);
  // A hand-built plan whose next revision is the wrapped-around 0, to show that apply refuses it
  // on its own.
  const PolicyPlan wrapped{"plan", kLast, 0, {}, {}};
  const auto applied = engine_->apply(wrapped, request);
  ASSERT_FALSE(applied.has_value()) << "applied revision " << applied->revision;
  EXPECT_EQ(applied.error(), refused);
  EXPECT_EQ(engine_->snapshot(), last);
  // The refusal comes before any journal file is created, and the kernel is untouched.
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "transaction-v1.json"));
  EXPECT_TRUE(maps_.rate_limit.empty());
}

TEST_F(PolicyEngineTest, JournalsEveryChangeBetweenSnapshotsThePolicyFileHolds) {
  // 1,024 devices (or fewer) with a rate limit and a blocking quota, under an owner whose long
  // product puts the policy file in the last fifth below its 1 MiB.
  const auto wide_owner = owner(std::string(400, 'p'), "1");
  // Each device gets a rate limit and a day quota; only the quota part of quota_input is used, so
  // its empty MAC plays no role.
  const auto devices = [&](std::uint64_t revision, std::string key, std::size_t count) {
    std::vector<DevicePolicyInput> inputs;
    for (std::size_t n = 0; n < count; ++n) {
      auto input = rate_input(test::device_mac(n), 800, 800);
      input.quota = quota_input("", QuotaPeriod::day, 1000).quota;
      inputs.push_back(std::move(input));
    }
    return mutation(revision, std::move(key), std::move(inputs), wide_owner);
  };
  const auto policy_file = dir_.path() / "policies-v1.json";
  const auto journal_file = dir_.path() / "transaction-v1.json";

  struct Step {
    const char* name;
    std::size_t devices;
  };
  // The re-apply sends the same devices and still raises the revision. The shrink drops one
  // device.
  const Step steps[] = {{"apply", 1024}, {"re-apply", 1024}, {"shrink", 1023}};
  std::uint64_t revision = 0;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    // Each step uses the revision returned by the previous step, so none of them is stale.
    const auto applied = plan_and_apply(*engine_, devices(revision, step.name, step.devices));
    ASSERT_TRUE(applied.has_value()) << to_text(applied.error());
    revision = applied->revision;
    const auto size = std::filesystem::file_size(policy_file);
    // Each saved file stays between 80% and 100% of the size limit.
    EXPECT_GT(size, kPolicyFileMaxBytes * 8 / 10);
    EXPECT_LE(size, kPolicyFileMaxBytes);
  }
  // The state that the failed grow below must return to.
  const auto shrunk = engine_->snapshot();

  // Growing again, the kernel's read-back differs and the policy file cannot be restored: the
  // record stays rolling_back with the whole mismatch as its reason, both snapshots beside it.
  // Restore's first step follows three journal writes of six steps each.
  engine_.reset();
  // The fault falls on step 19, the first step after three six-step journal writes.
  auto opened =
      test::open_test_engine(dir_.path(), maps_, std::make_shared<test::FaultyPolicyFs>(3 * 6 + 1));
  ASSERT_TRUE(opened.has_value());
  // Quota-map writes are lost, so the read-back after the grow differs from what was written.
  maps_.lose_writes.insert("WEMB_QUOTA_LIM");
  const auto failed = plan_and_apply(**opened, devices(revision, "grow", 1024));
  maps_.lose_writes.clear();
  ASSERT_FALSE(failed.has_value());
  // The error reported is the one from the failed policy-file restore, not the read-back mismatch.
  EXPECT_EQ(to_text(failed.error()),
            "Unavailable: create policy directory: Input/output error (os error 5)");
  // Closes the faulty engine before the check and the restart.
  opened->reset();
  // The journal record holds both near-limit snapshots and the mismatch text, so it grows past
  // twice the policy file's size limit.
  EXPECT_GT(std::filesystem::file_size(journal_file), 2u * 1024 * 1024);

  // The restart reads the record back and finishes the rollback.
  reopen();
  EXPECT_EQ(engine_->snapshot(), shrunk);
  ASSERT_TRUE(engine_->last_transaction().has_value());
  EXPECT_EQ(engine_->last_transaction()->state, TransactionState::rolled_back);
  // The record that was finished is the failed grow, one revision past the shrink.
  EXPECT_EQ(engine_->last_transaction()->desired.revision, revision + 1);
  EXPECT_EQ(engine_->health().data_plane, DataPlaneState::healthy);
}

TEST_F(PolicyEngineTest, SwapsOneDeviceInFullMapsAndRollsBackAFailureAfterTheDeletes) {
  // Devices first to first + 1023, each with a rate limit and a blocking quota: both maps full.
  const auto full_set = [](std::uint64_t revision, std::string key, std::size_t first) {
    std::vector<DevicePolicyInput> inputs;
    // WEMB_DEVICE_ENTRIES devices, which fills both maps.
    for (std::size_t n = first; n < first + WEMB_DEVICE_ENTRIES; ++n) {
      auto input = rate_input(test::device_mac(n), 800, 800);
      input.quota = quota_input("", QuotaPeriod::day, 1000).quota;
      inputs.push_back(std::move(input));
    }
    return mutation(revision, std::move(key), std::move(inputs));
  };
  const auto before = plan_and_apply(*engine_, full_set(0, "full", 0));
  ASSERT_TRUE(before.has_value()) << before.error().message;
  // Reads the two limit maps in the same form build_kernel_policy_state gives.
  const auto kernel_now = [this] { return KernelPolicyState{maps_.rate_limit, maps_.quota_limit}; };
  const auto kernel_before = kernel_now();
  ASSERT_EQ(kernel_before.rate_limits.size(), WEMB_DEVICE_ENTRIES);
  ASSERT_EQ(kernel_before.quota_thresholds.size(), WEMB_DEVICE_ENTRIES);
  // The maps refuse a new key as the kernel does once full.
  test::MemoryPolicyMaps kernel(maps_);
  // A new key in a full map is refused with the "argument list too long" error.
  EXPECT_EQ(format_error_inline(kernel.put_rate_limit({0x02, 0x77, 0, 0, 0, 1}, {}).error()),
            "write a key of map WEMB_RATE_LIMIT: Argument list too long (os error 7)");

  struct Row {
    const char* name;
    // The change on WEMB_QUOTA_LIM made to fail; 0 = none. Its first change deletes the
    // device that leaves; the second is the first write after it, when the rate map already
    // holds the new device and no room is left for the old one.
    int failing_quota_change;
  };
  // The failing row runs first. Its rollback restores the full state at revision 1, so the next
  // row swaps from the same starting point.
  const Row rows[] = {
      {"a failure after the deletes is rolled back to the full before state", 2},
      {"device 0 leaves and device 1024 comes", 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    int quota_changes = 0;
    maps_.before_change = [&](std::string_view map) -> std::optional<Error> {
      // Only WEMB_QUOTA_LIM writes are counted, and only the write whose count equals the row's
      // number fails; 0 never matches.
      if (map != "WEMB_QUOTA_LIM" || ++quota_changes != row.failing_quota_change) {
        return std::nullopt;
      }
      return Error("write a key of map WEMB_QUOTA_LIM: Input/output error (os error 5)");
    };
    // Moves the device range up by one: device 0 leaves and device 1024 comes in.
    const auto swapped = plan_and_apply(*engine_, full_set(1, "swap", 1));
    maps_.before_change = nullptr;
    if (row.failing_quota_change != 0) {
      EXPECT_EQ(swapped.error(),
                policy_error(PolicyErrorCode::unavailable, "data-plane apply failed"));
      // The rollback undid the deletes as well as the writes, so both maps are full again.
      EXPECT_TRUE(kernel_now() == kernel_before);
      EXPECT_EQ(engine_->snapshot(), *before);
      EXPECT_EQ(engine_->health().data_plane, DataPlaneState::healthy);
      continue;
    }
    ASSERT_TRUE(swapped.has_value()) << swapped.error().message;
    // The failed swap did not raise the revision, so the successful one reaches 2.
    EXPECT_EQ(swapped->revision, 2u);
    EXPECT_EQ(maps_.rate_limit.size(), WEMB_DEVICE_ENTRIES);
    EXPECT_FALSE(maps_.rate_limit.contains(MacAddress{0x02, 0, 0, 0, 0, 0}));
    // The device that came in, 1024, appears in its last two bytes as 0x04 0x00.
    EXPECT_TRUE(maps_.quota_limit.contains(MacAddress{0x02, 0, 0, 0, 0x04, 0x00}));
    // Verify compares the swapped snapshot with the maps and finds them equal.
    EXPECT_TRUE(engine_->verify(*swapped).has_value());
  }
}

}  // namespace policy_engine_test
}  // namespace mp::policy

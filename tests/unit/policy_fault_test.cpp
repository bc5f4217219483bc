// Every file step and every kernel write of apply and rollback made to fail, or the process
// ended at it, then the engine reopened as start-up does: the files and the kernel maps must
// hold the snapshot from before or from after the operation, never a mix.

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "policy/kernel_policy_state.hpp"
#include "support/faulty_policy_fs.hpp"
#include "support/log_capture.hpp"
#include "support/policy_fixture.hpp"
#include "utils/error.hpp"

namespace mp::policy {
namespace policy_fault_test {

using test::FaultyPolicyFs;
using test::FsFault;
using test::MemoryMapsState;
using test::mutation;
using test::rate_input;
using test::TempDir;

// The committed starting point: revision 1, one device limited.
const auto kFirst = mutation(0, "first", {rate_input("02:00:00:00:00:01", 800, 0)});
// The operation under test moves to revision 2 with two other devices.
const auto kSecond = mutation(
    1, "second", {rate_input("02:00:00:00:00:02", 1600, 0), rate_input("02:00:00:00:00:03", 8, 8)});

enum class Operation { apply, apply_refused_by_kernel, apply_not_verified, rollback };

struct World {
  TempDir dir;
  MemoryMapsState maps;
  // The snapshot before the operation, and the one it leads to when nothing fails (none when
  // the operation cannot succeed). An applied snapshot's new ids are random: it is recognised
  // by its revision and devices.
  PolicySnapshot before;
  std::optional<PolicySnapshot> after;
  std::vector<std::string> after_devices;
};

void prepare(World& world, Operation operation) {
  auto engine = test::open_test_engine(world.dir.path(), world.maps);
  ASSERT_TRUE(engine.has_value());
  auto first = test::plan_and_apply(**engine, kFirst);
  ASSERT_TRUE(first.has_value());
  world.before = *first;
  if (operation == Operation::apply) {
    world.after_devices = {"02:00:00:00:00:02", "02:00:00:00:00:03"};
  }
  if (operation == Operation::rollback) {
    auto second = test::plan_and_apply(**engine, kSecond);
    ASSERT_TRUE(second.has_value());
    world.before = *second;
    world.after = *first;
  }
}

// Runs the operation on an engine opened over `fs`; true when it succeeded.
bool run(World& world, Operation operation, std::shared_ptr<PolicyFs> fs) {
  auto engine = test::open_test_engine(world.dir.path(), world.maps, std::move(fs));
  if (!engine) return false;
  switch (operation) {
    case Operation::apply:
      return test::plan_and_apply(**engine, kSecond).has_value();
    case Operation::apply_refused_by_kernel:
      return test::plan_and_apply(**engine,
                                  mutation(1, "router", {rate_input("02:aa:aa:aa:aa:01", 800, 0)}))
          .has_value();
    case Operation::apply_not_verified: {
      world.maps.lose_writes.insert("WEMB_RATE_LIMIT");
      const bool done = test::plan_and_apply(**engine, kSecond).has_value();
      world.maps.lose_writes.clear();
      return done;
    }
    case Operation::rollback:
      return (*engine)->rollback(1).has_value();
  }
  return false;
}

KernelPolicyState state_of(const PolicySnapshot& snapshot) {
  MemoryMapsState scratch;
  test::MemoryPolicyMaps maps(scratch);
  return *build_kernel_policy_state(maps, {test::kRouterMac}, snapshot.policies);
}

// What the kernel maps hold now.
KernelPolicyState kernel_of(const MemoryMapsState& maps) {
  KernelPolicyState kernel;
  kernel.rate_limits.insert(maps.rate_limit.begin(), maps.rate_limit.end());
  kernel.quota_thresholds.insert(maps.quota_limit.begin(), maps.quota_limit.end());
  return kernel;
}

bool is_after(const World& world, const PolicySnapshot& snapshot) {
  if (world.after) return snapshot == *world.after;
  if (world.after_devices.empty() || snapshot.revision != world.before.revision + 1) return false;
  std::vector<std::string> devices;
  for (const auto& policy : snapshot.policies) {
    if (policy.state != PolicyState::effective) return false;
    devices.push_back(policy.device.value);
  }
  return devices == world.after_devices;
}

// Reopens as start-up does and checks that files and kernel agree on `before` or `after`.
// Returns whether it found the after snapshot.
bool expect_consistent(World& world, const std::string& what) {
  SCOPED_TRACE(what);
  world.maps.before_change = nullptr;
  auto reopened = test::open_test_engine(world.dir.path(), world.maps);
  EXPECT_TRUE(reopened.has_value()) << to_text(reopened.error());
  if (!reopened) return false;
  const auto snapshot = (*reopened)->snapshot();
  const bool after = is_after(world, snapshot);
  EXPECT_TRUE(snapshot == world.before || after) << "revision " << snapshot.revision;
  const auto kernel = kernel_of(world.maps);
  EXPECT_TRUE(kernel == state_of(snapshot)) << to_text(kernel);
  const auto& last = (*reopened)->last_transaction();
  EXPECT_TRUE(last && (last->state == TransactionState::committed ||
                       last->state == TransactionState::rolled_back));
  return after;
}

struct Scenario {
  const char* name;
  Operation operation;
  bool succeeds;
};

const Scenario kScenarios[] = {
    {"apply", Operation::apply, true},
    {"apply refused by the kernel", Operation::apply_refused_by_kernel, false},
    {"apply whose read-back differs", Operation::apply_not_verified, false},
    {"explicit rollback", Operation::rollback, true},
};

std::vector<std::string> clean_steps(const Scenario& scenario) {
  World world;
  prepare(world, scenario.operation);
  auto fs = std::make_shared<FaultyPolicyFs>();
  EXPECT_EQ(run(world, scenario.operation, fs), scenario.succeeds);
  EXPECT_EQ(expect_consistent(world, "no fault"), scenario.succeeds);
  return fs->log();
}

constexpr std::string_view kJournalRename = "rename transaction-v1.json.tmp transaction-v1.json";

// The number (from 1) of the `n`th step labelled `label` among the clean run's `steps`.
std::size_t nth_step(const std::vector<std::string>& steps, std::string_view label, int n) {
  for (std::size_t i = 0; i < steps.size(); ++i) {
    if (steps[i] == label && --n == 0) return i + 1;
  }
  ADD_FAILURE() << "no step " << label;
  return 0;
}

TEST(PolicyFaults, EveryFileStepFailingLeavesBeforeOrAfter) {
  for (const auto& scenario : kScenarios) {
    SCOPED_TRACE(scenario.name);
    const auto steps = clean_steps(scenario);
    ASSERT_GT(steps.size(), 5u);
    for (std::size_t at = 1; at <= steps.size(); ++at) {
      World world;
      prepare(world, scenario.operation);
      auto fs = std::make_shared<FaultyPolicyFs>(at, FsFault::kFail);
      const bool done = run(world, scenario.operation, fs);
      const bool after =
          expect_consistent(world, fmt::format("fail step {} ({})", at, steps[at - 1]));
      // What the client was told is what the restart enforces: a success survives it, and an
      // operation answered as failed is not enforced after it.
      EXPECT_EQ(after, done) << "step " << at;
    }
  }
}

// Ends the process at each file step of `scenario` in turn (in a child), then reopens as
// start-up does. One test per operation: each step forks and reopens, and a loaded machine
// running a sanitizer build takes many times as long as a quiet one.
void every_file_step_ending_the_process(const Scenario& scenario) {
  const auto steps = clean_steps(scenario);
  for (std::size_t at = 1; at <= steps.size(); ++at) {
    World world;
    prepare(world, scenario.operation);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      auto fs = std::make_shared<FaultyPolicyFs>(at, FsFault::kExit);
      run(world, scenario.operation, fs);
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), test::kFaultExitStatus) << "step " << at;
    // The child's kernel writes died with it (the maps here are the parent's); the restart
    // rewrites the kernel from the files, which must name one snapshot.
    expect_consistent(world, fmt::format("exit at step {} ({})", at, steps[at - 1]));
  }
}

TEST(PolicyFaults, EveryFileStepEndingTheProcessInAnApplyLeavesBeforeOrAfter) {
  every_file_step_ending_the_process(kScenarios[0]);
}

TEST(PolicyFaults, EveryFileStepEndingTheProcessInAnApplyTheKernelRefusesLeavesBefore) {
  every_file_step_ending_the_process(kScenarios[1]);
}

TEST(PolicyFaults, EveryFileStepEndingTheProcessInAnApplyNotVerifiedLeavesBefore) {
  every_file_step_ending_the_process(kScenarios[2]);
}

TEST(PolicyFaults, EveryFileStepEndingTheProcessInARollbackLeavesBeforeOrAfter) {
  every_file_step_ending_the_process(kScenarios[3]);
}

// The step after an explicit rollback's rolling_back record (six steps, from the first): when
// the kernel refuses the rollback, the first step of the journal write that puts the previous
// record back.
std::size_t step_after_rolling_back_record() {
  return nth_step(clean_steps(kScenarios[3]), "dirsync", 1) + 1;
}

// Each kernel write of the operation (and of the opening before it) failing in turn: a restart
// enforces what the reply said. A failed apply is undone; a rollback the kernel refuses puts its
// journal back, so that no start finishes it; one whose journal cannot be put back either stands
// in the files, and so in the reply.
TEST(PolicyFaults, EveryKernelWriteFailingRollsBack) {
  struct Case {
    const char* name;
    Operation operation;
    std::size_t failing_file_step;  // 0: none
  };
  const Case cases[] = {
      {"apply", Operation::apply, 0},
      {"explicit rollback", Operation::rollback, 0},
      {"explicit rollback whose journal cannot be put back", Operation::rollback,
       step_after_rolling_back_record()},
  };
  for (const auto& scenario : cases) {
    SCOPED_TRACE(scenario.name);
    for (std::size_t at = 1;; ++at) {
      World world;
      prepare(world, scenario.operation);
      std::size_t writes = 0;
      bool hit = false;
      world.maps.before_change = [&](std::string_view) -> std::optional<Error> {
        if (++writes != at) return std::nullopt;
        hit = true;
        return Error("write a key: Input/output error (os error 5)");
      };
      auto fs = std::make_shared<FaultyPolicyFs>(scenario.failing_file_step);
      const bool done = run(world, scenario.operation, fs);
      // Reopening clears the hook first.
      const bool after = expect_consistent(world, fmt::format("kernel write {}", at));
      if (!hit) {
        EXPECT_TRUE(done && after);
        break;
      }
      EXPECT_EQ(after, done) << "kernel write " << at;
      // Only a rollback whose journal cannot be put back stands; a write failing in the
      // opening's own reconcile stops before the operation.
      EXPECT_EQ(done, scenario.failing_file_step != 0 && fs->fault_hit()) << "kernel write " << at;
    }
  }
}

// The survival table: what each failure leaves in memory, kernel, file and journal before any
// restart, and what verify then says of the snapshot the engine reports. A journal failure after
// the kernel write puts the maps back to that snapshot; when the kernel refuses that too, verify
// must not vouch for maps that hold the failed apply. Once the committed record is in place
// (only the directory flush after its rename failed) the apply stands: the restart would
// enforce it. Whatever the reply said, the restart enforces.
TEST(PolicyFaults, WhatSurvivesEachFailureOfAnApply) {
  const auto steps = clean_steps(kScenarios[0]);
  auto nth = [&steps](std::string_view label, int n) { return nth_step(steps, label, n); };
  struct Row {
    const char* name;
    std::size_t step;
    const char* error;  // none: the apply succeeds
    bool memory_new;
    bool kernel_new;
    bool file_new;
    std::optional<TransactionState> journal;  // none: the previous record stays
    bool verified;                            // verify of the engine's own snapshot succeeds
    bool kernel_refuses_after_fault = false;
    const char* health_reason = nullptr;  // a reason health gives besides the kernel's
  };
  const Row rows[] = {
      {"journal write, applying", nth("open transaction-v1.json.tmp", 1),
       "Unavailable: open temporary journal: Input/output error (os error 5)", false, false, false,
       std::nullopt, true},
      {"journal write, verifying", nth("open transaction-v1.json.tmp", 2),
       "Unavailable: open temporary journal: Input/output error (os error 5)", false, false, false,
       TransactionState::applying, true},
      {"journal write, verifying, maps cannot be put back", nth("open transaction-v1.json.tmp", 2),
       "Unavailable: open temporary journal: Input/output error (os error 5)", false, true, false,
       TransactionState::applying, false, true},
      {"policy file save, rolled back", nth("open policies-v1.json.tmp", 1),
       "Unavailable: open temporary policy file: Input/output error (os error 5)", false, false,
       false, TransactionState::rolled_back, true},
      {"journal write, committed", nth("open transaction-v1.json.tmp", 3),
       "Unavailable: open temporary journal: Input/output error (os error 5)", false, false, true,
       TransactionState::verifying, true},
      {"journal write, committed, maps cannot be put back", nth("open transaction-v1.json.tmp", 3),
       "Unavailable: open temporary journal: Input/output error (os error 5)", false, true, true,
       TransactionState::verifying, false, true},
      {"journal write, committed record landed, directory flush failed", nth(kJournalRename, 3) + 1,
       nullptr, true, true, true, TransactionState::committed, true, false,
       "transaction journal is not synced to disk: sync journal directory: Input/output error (os "
       "error 5)"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    World world;
    prepare(world, Operation::apply);
    auto fs = std::make_shared<FaultyPolicyFs>(row.step);
    auto engine = test::open_test_engine(world.dir.path(), world.maps, fs);
    ASSERT_TRUE(engine.has_value());
    if (row.kernel_refuses_after_fault) {
      world.maps.before_change = [fs](std::string_view) -> std::optional<Error> {
        if (!fs->fault_hit()) return std::nullopt;
        return Error("write a key: Input/output error (os error 5)");
      };
    }
    const auto result = test::plan_and_apply(**engine, kSecond);
    ASSERT_TRUE(fs->fault_hit());
    if (row.error) {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(to_text(result.error()), row.error);
    } else {
      ASSERT_TRUE(result.has_value()) << to_text(result.error());
      EXPECT_TRUE(*result == (*engine)->snapshot());
    }
    EXPECT_EQ((*engine)->snapshot() == world.before, !row.memory_new);
    EXPECT_EQ(world.maps.rate_limit.size() == 2, row.kernel_new);
    EXPECT_EQ(world.maps.rate_limit.size() == 1, !row.kernel_new);
    const auto verified = (*engine)->verify((*engine)->snapshot());
    EXPECT_EQ(verified.has_value(), row.verified);
    if (!row.verified && !verified) {
      EXPECT_EQ(verified.error().code, PolicyErrorCode::verification_failed);
      EXPECT_TRUE(verified.error().message.starts_with("kernel policy state mismatch"))
          << verified.error().message;
    }
    // Health says so while the journal holds an unfinished record.
    const bool unfinished =
        row.journal == TransactionState::applying || row.journal == TransactionState::verifying;
    const auto health = (*engine)->health();
    EXPECT_EQ(health.data_plane,
              unfinished || row.health_reason ? DataPlaneState::degraded : DataPlaneState::healthy);
    EXPECT_EQ(std::find(health.reasons.begin(), health.reasons.end(), kMapsDifferReason) !=
                  health.reasons.end(),
              !row.verified);
    if (row.health_reason) {
      EXPECT_NE(std::find(health.reasons.begin(), health.reasons.end(), row.health_reason),
                health.reasons.end())
          << fmt::format("{}", fmt::join(health.reasons, " | "));
    }
    world.maps.before_change = nullptr;
    SystemPolicyFs files;
    EXPECT_EQ(load_policy_file(files, world.dir.path() / "policies-v1.json")->revision,
              row.file_new ? 2u : 1u);
    const auto journal = *read_transaction_journal(files, journal_paths(world.dir.path()));
    if (row.journal) {
      EXPECT_EQ(journal->state, *row.journal);
      EXPECT_EQ(journal->idempotency_key, "second");
    } else {
      EXPECT_EQ(journal->idempotency_key, "first");
    }
    if (row.journal == TransactionState::rolled_back) {
      EXPECT_EQ(journal->error,
                "persist failed: open temporary policy file: Input/output error (os error 5)");
      EXPECT_EQ((*engine)->last_transaction(), journal);
    } else if (row.journal == TransactionState::committed) {
      EXPECT_EQ((*engine)->last_transaction(), journal);
    } else {
      EXPECT_EQ((*engine)->last_transaction()->idempotency_key, "first");
    }
    // A start from these files enforces what the reply said.
    EXPECT_EQ(expect_consistent(world, "restart"), result.has_value());
  }
}

// The survival table of an explicit rollback. Once its rolling_back record is in place, every
// start finishes the rollback; so from there, as long as the kernel takes the before snapshot, the
// rollback stands: memory and maps hold it, the reply says so, and health names what did not
// reach the disk. Only a rollback stopped before its record landed answers as failed here (for
// one the kernel refuses, see the next table).
TEST(PolicyFaults, WhatSurvivesEachFailureOfAnExplicitRollback) {
  const auto steps = clean_steps(kScenarios[3]);
  auto nth = [&steps](std::string_view label, int n) { return nth_step(steps, label, n); };
  const std::string file_rename = "rename policies-v1.json.tmp policies-v1.json";
  struct Row {
    const char* name;
    std::size_t step;
    const char* error;  // none: the rollback succeeds
    bool file_rolled_back;
    TransactionState journal;
    const char* health_reason;  // none: healthy
    const char* logged;         // a warning naming the file; {dir} stands for the data directory
  };
  const Row rows[] = {
      {"journal write, rolling_back", nth("open transaction-v1.json.tmp", 1),
       "Unavailable: open temporary journal: Input/output error (os error 5)", false,
       TransactionState::committed, nullptr, nullptr},
      {"journal write, rolling_back record landed, directory flush failed",
       nth(kJournalRename, 1) + 1, nullptr, true, TransactionState::rolled_back, nullptr, nullptr},
      {"policy file restore", nth("open policies-v1.json.tmp", 1), nullptr, false,
       TransactionState::rolling_back,
       "last policy transaction did not complete: Unavailable: open temporary policy file: "
       "Input/output error (os error 5)",
       "Policy revision 1 restored, but its policy file {dir}/policies-v1.json is not rewritten: "
       "open temporary policy file: Input/output error (os error 5); a start rewrites it from the "
       "journal"},
      {"policy file restore landed, directory flush failed", nth(file_rename, 1) + 1, nullptr, true,
       TransactionState::rolling_back,
       "last policy transaction did not complete: Unavailable: sync policy directory: "
       "Input/output error (os error 5)",
       "Policy revision 1 restored, but its policy file {dir}/policies-v1.json is not rewritten: "
       "sync policy directory: Input/output error (os error 5); a start rewrites it from the "
       "journal"},
      {"journal write, rolled_back", nth("open transaction-v1.json.tmp", 2), nullptr, true,
       TransactionState::rolling_back,
       "last policy transaction did not complete: Unavailable: open temporary journal: "
       "Input/output error (os error 5)",
       "Policy revision 1 restored, but its journal record {dir}/transaction-v1.json is not "
       "written: open temporary journal: Input/output error (os error 5); a start finishes the "
       "rollback"},
      {"journal write, rolled_back record landed, directory flush failed",
       nth(kJournalRename, 2) + 1, nullptr, true, TransactionState::rolled_back,
       "transaction journal is not synced to disk: sync journal directory: Input/output error (os "
       "error 5)",
       "Policy revision 1 restored, but its journal record {dir}/transaction-v1.json is not synced "
       "to disk: sync journal directory: Input/output error (os error 5)"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    World world;
    prepare(world, Operation::rollback);
    auto fs = std::make_shared<FaultyPolicyFs>(row.step);
    auto engine = test::open_test_engine(world.dir.path(), world.maps, fs);
    ASSERT_TRUE(engine.has_value());
    test::LogCapture log(spdlog::level::warn);
    const auto result = (*engine)->rollback(1);
    ASSERT_TRUE(fs->fault_hit());
    if (row.logged) {
      const auto expected =
          fmt::format(fmt::runtime(row.logged), fmt::arg("dir", world.dir.path().string()));
      EXPECT_EQ(log.lines(),
                std::vector<std::string>{"[WARN  marrowtide_pellmoray::policy] " + expected});
    } else {
      EXPECT_TRUE(log.lines().empty()) << fmt::format("{}", fmt::join(log.lines(), " | "));
    }
    const bool done = row.error == nullptr;
    EXPECT_EQ(result.has_value(), done) << (result ? "" : to_text(result.error()));
    if (result && done) {
      EXPECT_TRUE(*result == *world.after);
    } else if (!result && !done) {
      EXPECT_EQ(to_text(result.error()), row.error);
    }
    // Memory and maps hold what the reply said.
    const auto& expected = done ? *world.after : world.before;
    EXPECT_TRUE((*engine)->snapshot() == expected);
    const auto kernel = kernel_of(world.maps);
    EXPECT_TRUE(kernel == state_of(expected)) << to_text(kernel);
    EXPECT_TRUE((*engine)->verify((*engine)->snapshot()).has_value());
    const auto health = (*engine)->health();
    if (row.health_reason) {
      EXPECT_EQ(health.data_plane, DataPlaneState::degraded);
      EXPECT_EQ(health.reasons, std::vector<std::string>{row.health_reason});
    } else {
      EXPECT_EQ(health.data_plane, DataPlaneState::healthy);
      EXPECT_TRUE(health.reasons.empty()) << fmt::format("{}", fmt::join(health.reasons, " | "));
    }
    SystemPolicyFs files;
    EXPECT_EQ(load_policy_file(files, world.dir.path() / "policies-v1.json")->revision,
              row.file_rolled_back ? 1u : 2u);
    const auto journal = *read_transaction_journal(files, journal_paths(world.dir.path()));
    EXPECT_EQ(journal->state, row.journal);
    EXPECT_EQ(journal->idempotency_key, "second");
    // A start from these files enforces what the reply said.
    EXPECT_EQ(expect_consistent(world, "restart"), done);
  }
}

// The survival table of an explicit rollback the kernel refuses (from its first map update, after
// the two deletes, as ENOMEM does). The rollback puts the previous journal record back before it
// answers the failure, so that memory, maps and every later start keep the snapshot the engine
// held. When the journal cannot be put back, the rolling_back record has every start finish the
// rollback, so it stands: memory takes the before snapshot, the maps get it once more, and health
// names what did not complete and whether the maps hold it.
TEST(PolicyFaults, WhatSurvivesAKernelRefusalOfAnExplicitRollback) {
  const auto steps = clean_steps(kScenarios[3]);
  const std::size_t rolling_back_dirsync = nth_step(steps, "dirsync", 1);
  // The journal write that puts the previous record back follows the rolling_back record.
  const std::size_t put_back_mkdir = rolling_back_dirsync + 1;
  const std::size_t put_back_dirsync = rolling_back_dirsync + 6;
  const std::string refused =
      "RollbackFailed: restore data plane: write a key of map WEMB_RATE_LIMIT: Cannot allocate "
      "memory (os error 12)";
  const std::string cannot_put_back =
      "Rollback to policy revision 1 stands: its journal record {dir}/transaction-v1.json cannot "
      "be put back (create journal directory: Input/output error (os error 5)) after the data "
      "plane refused it (write a key of map WEMB_RATE_LIMIT: Cannot allocate memory (os error "
      "12)); a start finishes the rollback";
  const std::string journal_refused =
      "Unavailable: create journal directory: Input/output error (os error 5)";
  const std::string_view unsynced =
      "transaction journal is not synced to disk: sync journal directory: Input/output error (os "
      "error 5)";
  struct Row {
    const char* name;
    std::size_t failing_file_step;  // 0: none
    bool kernel_keeps_refusing;     // else only the first update is refused
    bool done;                      // the rollback stands
    TransactionState journal;
    std::string not_completed;       // why health says the last transaction did not complete
    std::string_view also_reported;  // a second reason of health, if any
    const char* logged;              // {dir} stands for the data directory
  };
  const Row rows[] = {
      {"journal put back", 0, false, false, TransactionState::committed, refused, "", nullptr},
      {"journal put back, kernel refuses the previous snapshot too", 0, true, false,
       TransactionState::committed, refused, kMapsDifferReason, nullptr},
      {"rolling_back record unsynced, journal put back", rolling_back_dirsync, false, false,
       TransactionState::committed, refused, "", nullptr},
      {"journal put back, directory flush failed", put_back_dirsync, false, false,
       TransactionState::committed, refused, unsynced, nullptr},
      {"journal cannot be put back", put_back_mkdir, false, true, TransactionState::rolling_back,
       journal_refused, "", cannot_put_back.c_str()},
      {"journal cannot be put back, kernel refuses the before snapshot again", put_back_mkdir, true,
       true, TransactionState::rolling_back, journal_refused, kMapsDifferReason,
       cannot_put_back.c_str()},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    World world;
    prepare(world, Operation::rollback);
    auto fs = std::make_shared<FaultyPolicyFs>(row.failing_file_step);
    auto engine = test::open_test_engine(world.dir.path(), world.maps, fs);
    ASSERT_TRUE(engine.has_value());
    std::size_t changes = 0;
    world.maps.before_change = [&](std::string_view) -> std::optional<Error> {
      ++changes;
      if (changes < 3 || (changes > 3 && !row.kernel_keeps_refusing)) return std::nullopt;
      return os_error("write a key of map WEMB_RATE_LIMIT", ENOMEM);
    };
    test::LogCapture log(spdlog::level::warn);
    const auto result = (*engine)->rollback(1);
    world.maps.before_change = nullptr;
    ASSERT_GE(changes, 3u);
    EXPECT_EQ(fs->fault_hit(), row.failing_file_step != 0);
    if (row.logged) {
      const auto expected =
          fmt::format(fmt::runtime(row.logged), fmt::arg("dir", world.dir.path().string()));
      EXPECT_EQ(log.lines(),
                std::vector<std::string>{"[WARN  marrowtide_pellmoray::policy] " + expected});
    } else {
      EXPECT_TRUE(log.lines().empty()) << fmt::format("{}", fmt::join(log.lines(), " | "));
    }
    EXPECT_EQ(result.has_value(), row.done) << (result ? "" : to_text(result.error()));
    if (result && row.done) {
      EXPECT_TRUE(*result == *world.after);
    } else if (!result && !row.done) {
      EXPECT_EQ(to_text(result.error()), refused);
    }
    // Memory holds what the reply said; the maps do unless the kernel refuses them, which
    // verify and health then report.
    const auto& expected = row.done ? *world.after : world.before;
    EXPECT_TRUE((*engine)->snapshot() == expected);
    const auto kernel = kernel_of(world.maps);
    const bool maps_hold_it = row.also_reported != kMapsDifferReason;
    EXPECT_EQ(kernel == state_of(expected), maps_hold_it) << to_text(kernel);
    EXPECT_EQ((*engine)->verify((*engine)->snapshot()).has_value(), maps_hold_it);
    std::vector<std::string> reasons = {"last policy transaction did not complete: " +
                                        row.not_completed};
    if (!row.also_reported.empty()) reasons.emplace_back(row.also_reported);
    const auto health = (*engine)->health();
    EXPECT_EQ(health.data_plane, DataPlaneState::degraded);
    EXPECT_EQ(health.reasons, reasons) << fmt::format("{}", fmt::join(health.reasons, " | "));
    SystemPolicyFs files;
    EXPECT_EQ(load_policy_file(files, world.dir.path() / "policies-v1.json")->revision, 2u);
    const auto journal = *read_transaction_journal(files, journal_paths(world.dir.path()));
    EXPECT_EQ(journal->state, row.journal);
    EXPECT_EQ(journal->idempotency_key, "second");
    EXPECT_EQ((*engine)->last_transaction()->state, row.journal);
    // A start from these files enforces what the reply said.
    EXPECT_EQ(expect_consistent(world, "restart"), row.done);
  }
}

// After an apply whose committed record could not be written, the journal holds that apply's
// verifying record while its policy file is saved and the engine's last transaction is the one
// before. A rollback the kernel refuses puts back the record the journal held, so the restart
// still undoes that apply and keeps the snapshot the engine reported.
TEST(PolicyFaults, ARefusedRollbackPutsBackTheRecordTheJournalHeld) {
  World world;
  prepare(world, Operation::rollback);
  const auto committed_open =
      nth_step(clean_steps(kScenarios[0]), "open transaction-v1.json.tmp", 3);
  auto fs = std::make_shared<FaultyPolicyFs>(committed_open);
  auto engine = test::open_test_engine(world.dir.path(), world.maps, fs);
  ASSERT_TRUE(engine.has_value());
  const auto third = mutation(2, "third", {rate_input("02:00:00:00:00:04", 800, 0)});
  const auto applied = test::plan_and_apply(**engine, third);
  ASSERT_FALSE(applied.has_value());
  ASSERT_EQ(to_text(applied.error()),
            "Unavailable: open temporary journal: Input/output error (os error 5)");
  std::size_t changes = 0;
  world.maps.before_change = [&changes](std::string_view) -> std::optional<Error> {
    if (++changes != 3) return std::nullopt;
    return os_error("write a key of map WEMB_RATE_LIMIT", ENOMEM);
  };
  const auto result = (*engine)->rollback(1);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().code, PolicyErrorCode::rollback_failed);
  EXPECT_TRUE((*engine)->snapshot() == world.before);
  SystemPolicyFs files;
  EXPECT_EQ(load_policy_file(files, world.dir.path() / "policies-v1.json")->revision, 3u);
  const auto journal = *read_transaction_journal(files, journal_paths(world.dir.path()));
  EXPECT_EQ(journal->state, TransactionState::verifying);
  EXPECT_EQ(journal->idempotency_key, "third");
  EXPECT_FALSE(expect_consistent(world, "restart"));
}

// A committed record whose directory flush failed leaves health degraded only until a later
// journal write reaches the disk whole; then the journal is durable again.
TEST(PolicyFaults, AnUnsyncedJournalIsReportedUntilALaterWriteSyncs) {
  World world;
  prepare(world, Operation::apply);
  const auto steps = clean_steps(kScenarios[0]);
  const std::size_t committed_dirsync = nth_step(steps, kJournalRename, 3) + 1;
  ASSERT_EQ(steps.at(committed_dirsync - 1), "dirsync");
  auto fs = std::make_shared<FaultyPolicyFs>(committed_dirsync);
  auto engine = test::open_test_engine(world.dir.path(), world.maps, fs);
  ASSERT_TRUE(engine.has_value());
  ASSERT_TRUE(test::plan_and_apply(**engine, kSecond).has_value());
  EXPECT_EQ((*engine)->health().data_plane, DataPlaneState::degraded);
  // A refused request writes no journal: still unsynced.
  ASSERT_FALSE(test::plan_and_apply(**engine, mutation(7, "stale", {})).has_value());
  EXPECT_EQ((*engine)->health().data_plane, DataPlaneState::degraded);

  ASSERT_TRUE((*engine)->rollback(1).has_value());
  const auto health = (*engine)->health();
  EXPECT_EQ(health.data_plane, DataPlaneState::healthy);
  EXPECT_TRUE(health.reasons.empty()) << fmt::format("{}", fmt::join(health.reasons, " | "));
}

}  // namespace policy_fault_test
}  // namespace mp::policy

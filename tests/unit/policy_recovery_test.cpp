/*
 * Tests how the policy engine starts from a data directory: which policy file or backup it adopts,
 * how each journal state in the table is recovered, and what it logs or refuses. Each row prepares
 * files in a fresh temporary directory and opens an engine over in-memory maps seeded with a
 * foreign entry. It then compares the adopted snapshot, the rewritten policy file, the maps and
 * the journal record left behind. kBefore and kAfter are the two sides of the journalled
 * transaction, so the snapshot the engine starts at shows which way recovery went.
 */
#include "policy/engine_open.hpp"

#include <gtest/gtest.h>

#include "policy/policy_json.hpp"
#include "support/log_capture.hpp"
#include "support/policy_fixture.hpp"

namespace mp::policy {
namespace policy_recovery_test {

using test::MemoryMapsState;
using test::TempDir;
using test::write_file;

// Builds a one-policy snapshot whose snapshot and policy revisions are both `revision` and which
// targets the single MAC; the policy id is derived from the MAC, so snapshots with different MACs
// never compare equal.
PolicySnapshot snapshot_at(std::uint64_t revision, std::string mac) {
  return PolicySnapshot{1,
                        revision,
                        {StoredDevicePolicy{"id-" + mac,
                                            revision,
                                            PolicySource::marrowtide,
                                            PolicyOwner{"p", "i"},
                                            {std::move(mac)},
                                            RateLimitPolicy{true, 800, 0},
                                            std::nullopt,
                                            PolicyState::effective}}};
}

// Revisions 3 and 4 with different MACs, so the snapshot and the kernel map key both show which
// side of the transaction the engine ended on.
const PolicySnapshot kBefore = snapshot_at(3, "02:00:00:00:00:03");
const PolicySnapshot kAfter = snapshot_at(4, "02:00:00:00:00:04");

// Turns the text MAC back into a MacAddress; only kBefore's MAC is matched, and any other text
// yields kAfter's address.
MacAddress mac_of(const PolicySnapshot& snapshot) {
  return snapshot.policies[0].device.value == "02:00:00:00:00:03" ? MacAddress{2, 0, 0, 0, 0, 3}
                                                                  : MacAddress{2, 0, 0, 0, 0, 4};
}

// Writes a record moving from kBefore to kAfter in the given state; an ASSERT inside a void helper
// returns only from this helper, not from the calling test.
void write_journal(const std::filesystem::path& dir, TransactionState state) {
  SystemPolicyFs fs;
  ASSERT_TRUE(write_transaction_journal(
                  fs, journal_paths(dir),
                  TransactionRecord{"plan", "key", state, kBefore, kAfter, std::nullopt, "d"})
                  .has_value());
}

// Writes the snapshot in the engine's on-disk encoding, so it reads back as a valid policy file.
void write_policy(const std::filesystem::path& path, const PolicySnapshot& snapshot) {
  write_file(path, encode_policy_file(snapshot));
}

// A row with no started_at must fail to open with its error text; a row with no journal_after must
// leave no transaction record.
TEST(PolicyEngineOpening, ChoosesTheSnapshotAndRecoversEveryJournalState) {
  struct Row {
    const char* name;
    std::function<void(const std::filesystem::path&)> prepare;
    std::optional<PolicySnapshot> started_at;  // none: start-up fails
    std::string error;                         // "{dir}" stands for the data directory
    std::optional<TransactionState> journal_after;
  };
  // An unfinished transaction (applying, verifying, rolling_back) is expected to start at kBefore
  // in rolled_back, whatever the file held; committed keeps kAfter.
  const Row rows[] = {
      {"empty data directory", [](const auto&) {}, PolicySnapshot{}, "", std::nullopt},
      {"policy file only", [](const auto& dir) { write_policy(dir / "policies-v1.json", kAfter); },
       kAfter, "", std::nullopt},
      {"corrupt policy file, good backup",
       [](const auto& dir) {
         // A lone brace is invalid JSON, which makes the engine fall back to the backup.
         write_file(dir / "policies-v1.json", "{");
         write_policy(dir / "policies-v1.json.bak", kBefore);
       },
       kBefore, "", std::nullopt},
      {"only a backup",
       [](const auto& dir) { write_policy(dir / "policies-v1.json.bak", kBefore); }, kBefore, "",
       std::nullopt},
      {"corrupt policy file and backup",
       [](const auto& dir) {
         // With both files invalid, the reported error is the policy file's decode error, not the
         // backup's.
         write_file(dir / "policies-v1.json", "{");
         write_file(dir / "policies-v1.json.bak", "[");
       },
       std::nullopt,
       "Unavailable: decode {dir}/policies-v1.json: EOF while parsing an object at line 1 column 1",
       std::nullopt},
      {"policy file that cannot be read",
       [](const auto& dir) { std::filesystem::create_directory(dir / "policies-v1.json"); },
       std::nullopt, "Unavailable: read {dir}/policies-v1.json: Is a directory (os error 21)",
       std::nullopt},
      {"journal that cannot be read",
       [](const auto& dir) { std::filesystem::create_directory(dir / "transaction-v1.json"); },
       std::nullopt, "Unavailable: read transaction journal: Is a directory (os error 21)",
       std::nullopt},
      {"journal applying",
       [](const auto& dir) {
         write_policy(dir / "policies-v1.json", kBefore);
         write_journal(dir, TransactionState::applying);
       },
       kBefore, "", TransactionState::rolled_back},
      {"journal verifying, died before the file save",
       [](const auto& dir) {
         write_policy(dir / "policies-v1.json", kBefore);
         write_journal(dir, TransactionState::verifying);
       },
       kBefore, "", TransactionState::rolled_back},
      {"journal rolling back after the file was saved",
       [](const auto& dir) {
         // The file already holds kAfter, so recovery must rewrite it to kBefore, which is checked
         // against the file on disk below.
         write_policy(dir / "policies-v1.json", kAfter);
         write_journal(dir, TransactionState::rolling_back);
       },
       kBefore, "", TransactionState::rolled_back},
      {"journal committed",
       [](const auto& dir) {
         // Committed keeps the saved kAfter and leaves the record committed.
         write_policy(dir / "policies-v1.json", kAfter);
         write_journal(dir, TransactionState::committed);
       },
       kAfter, "", TransactionState::committed},
      {"journal rolled back",
       [](const auto& dir) {
         write_policy(dir / "policies-v1.json", kBefore);
         write_journal(dir, TransactionState::rolled_back);
       },
       kBefore, "", TransactionState::rolled_back},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    TempDir dir;
    row.prepare(dir.path());
    MemoryMapsState maps;
    // This MAC is in no row's snapshot: after a successful open the rate-limit map must hold only
    // the adopted policy's MAC, so this entry has to be removed.
    maps.rate_limit[MacAddress{2, 0, 0, 0, 0, 0x99}] = RateLimitEntry{1, 1};  // stale
    // Bucket state must be emptied on every successful open, whichever snapshot is adopted.
    maps.buckets[MacAddress{2, 0, 0, 0, 0, 0x99}] = TokenBucketState{};
    auto engine = test::open_test_engine(dir.path(), maps);
    if (!row.started_at) {
      ASSERT_FALSE(engine.has_value());
      auto expected = row.error;
      // Only the first "{dir}" is replaced; each expected error here holds one.
      if (const auto at = expected.find("{dir}"); at != std::string::npos) {
        expected.replace(at, 5, dir.path().string());
      }
      EXPECT_EQ(to_text(engine.error()), expected);
      continue;
    }
    // Streams the error message so a failed open names its cause.
    ASSERT_TRUE(engine.has_value()) << engine.error().message;
    EXPECT_EQ((*engine)->snapshot(), *row.started_at);
    EXPECT_TRUE(maps.buckets.empty());
    // An empty snapshot must leave the maps empty and write no file at all; otherwise the policy
    // file must now hold the adopted snapshot, even when it came from the backup or a rollback.
    if (row.started_at->policies.empty()) {
      EXPECT_TRUE(maps.rate_limit.empty());
      EXPECT_EQ(test::list_directory(dir.path()), std::vector<std::string>{});
    } else {
      ASSERT_EQ(maps.rate_limit.size(), 1u);
      EXPECT_TRUE(maps.rate_limit.contains(mac_of(*row.started_at)));
      SystemPolicyFs fs;
      EXPECT_EQ(load_policy_file(fs, dir.path() / "policies-v1.json"), *row.started_at);
    }
    const auto& last = (*engine)->last_transaction();
    // A record is expected exactly in the journal rows.
    ASSERT_EQ(last.has_value(), row.journal_after.has_value());
    if (!last) continue;
    EXPECT_EQ(last->state, *row.journal_after);
    SystemPolicyFs fs;
    // The record re-read from disk must equal the one in memory, so recovery persisted its new
    // state; the read result is dereferenced twice to reach the record.
    EXPECT_EQ(**read_transaction_journal(fs, journal_paths(dir.path())), *last);
    // Revision 3 passed below is kBefore's revision.
    if (row.started_at == kBefore && *row.journal_after == TransactionState::rolled_back) {
      // A committed record can still be rolled back after the start; a recovered one again.
      EXPECT_TRUE((*engine)->rollback(3).has_value());
    }
  }
}

// A recovery records why it rolled back; then a policy for the protected zero MAC, and a missing
// kernel map, each stop start-up with their own error text.
TEST(PolicyEngineOpening, RecoveredRecordSaysWhyAndTheProtectedMacHolds) {
  TempDir dir;
  write_policy(dir.path() / "policies-v1.json", kAfter);
  // kAfter on disk with a verifying journal: recovery rolls back to kBefore.
  write_journal(dir.path(), TransactionState::verifying);
  MemoryMapsState maps;
  auto engine = test::open_test_engine(dir.path(), maps);
  ASSERT_TRUE(engine.has_value());
  EXPECT_EQ((*engine)->last_transaction()->error, "recovered incomplete transaction at startup");

  // An unknown interface MAC protects the all-zero address, and a policy for it stops start-up.
  TempDir zero_dir;
  // A policy for the all-zero MAC.
  write_policy(zero_dir.path() / "policies-v1.json", snapshot_at(1, "00:00:00:00:00:00"));
  // Opened directly so that interface_mac can be set to the zero address.
  auto refused = open_policy_engine(EngineOpenInputs{
      .maps = std::make_unique<test::MemoryPolicyMaps>(maps),
      .fs = std::make_shared<SystemPolicyFs>(),
      .data_dir = zero_dir.path(),
      .interface = "lan0",
      .interface_mac = MacAddress{},
  });
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(to_text(refused.error()),
            "Unavailable: reconcile persisted policy: refusing to apply traffic policy to "
            "protected router MAC 00:00:00:00:00:00");

  // A recovery whose kernel write fails stops start-up as a failed rollback.
  maps.missing.insert("WEMB_BUCKETS");
  // The first open already left the journal rolled_back, so this open has nothing to recover and
  // fails only while reconciling the persisted policy.
  auto failed = test::open_test_engine(dir.path(), maps);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(to_text(failed.error()),
            "Unavailable: reconcile persisted policy: WEMB_BUCKETS map not found");
  // A fresh applying journal forces a recovery, whose data-plane write fails and is reported as
  // RollbackFailed instead.
  write_journal(dir.path(), TransactionState::applying);
  failed = test::open_test_engine(dir.path(), maps);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(to_text(failed.error()),
            "RollbackFailed: recover data plane: WEMB_BUCKETS map not found");
}

// Each row opens successfully and checks the exact log lines: none for a good file, one naming the
// unusable file and its cause for a backup restore, and one for an unknown interface MAC.
TEST(PolicyEngineOpening, WarnsWhatItAssumedToStart) {
  // The all-zero address, passed as an unknown interface MAC.
  constexpr MacAddress kUnknown{};
  struct Row {
    const char* name;
    std::function<void(const std::filesystem::path&)> prepare;
    MacAddress interface_mac;
    std::string warning;  // "{dir}" stands for the data directory; "" = none
  };
  const Row rows[] = {
      {"a good policy file",
       [](const auto& dir) { write_policy(dir / "policies-v1.json", kAfter); }, test::kRouterMac,
       ""},
      {"corrupt policy file, good backup",
       [](const auto& dir) {
         write_file(dir / "policies-v1.json", "{");
         write_policy(dir / "policies-v1.json.bak", kBefore);
       },
       test::kRouterMac,
       "[WARN  marrowtide_pellmoray::policy] Policy file {dir}/policies-v1.json unusable "
       "(Unavailable: decode {dir}/policies-v1.json: EOF while parsing an object at line 1 column "
       "1), restoring it from {dir}/policies-v1.json.bak"},
      {"only a backup",
       [](const auto& dir) { write_policy(dir / "policies-v1.json.bak", kBefore); },
       test::kRouterMac,
       "[WARN  marrowtide_pellmoray::policy] Policy file {dir}/policies-v1.json unusable "
       "(Unavailable: stat {dir}/policies-v1.json: No such file or directory (os error 2)), "
       "restoring it from {dir}/policies-v1.json.bak"},
      {"interface MAC unknown", [](const auto&) {}, kUnknown,
       "[WARN  marrowtide_pellmoray::policy] The MAC address of lan0 is unknown: only "
       "00:00:00:00:00:00 is protected from policies"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    TempDir dir;
    row.prepare(dir.path());
    MemoryMapsState maps;
    // Captures only the lines logged by this iteration's open.
    test::LogCapture log;
    auto engine = open_policy_engine(EngineOpenInputs{
        .maps = std::make_unique<test::MemoryPolicyMaps>(maps),
        .fs = std::make_shared<SystemPolicyFs>(),
        .data_dir = dir.path(),
        .interface = "lan0",
        .interface_mac = row.interface_mac,
    });
    ASSERT_TRUE(engine.has_value()) << engine.error().message;
    std::vector<std::string> expected;
    if (!row.warning.empty()) {
      auto line = row.warning;
      // Every "{dir}" is replaced, unlike in the first test, because the backup warnings name the
      // directory three times.
      for (auto at = line.find("{dir}"); at != std::string::npos; at = line.find("{dir}")) {
        line.replace(at, 5, dir.path().string());
      }
      expected.push_back(std::move(line));
    }
    // The whole list must match, so an empty expectation also asserts that nothing was logged.
    EXPECT_EQ(log.lines(), expected);
  }
}

}  // namespace policy_recovery_test
}  // namespace mp::policy

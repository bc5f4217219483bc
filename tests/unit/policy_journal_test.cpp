/*
 * Tests the transaction journal round trip. write_transaction_journal writes a pretty JSON record
 * through a SystemPolicyFs to the location given by journal_paths, and read_transaction_journal
 * decodes it back into a TransactionRecord. Each test works inside its own TempDir, so no file
 * carries over between cases. Reading returns an expected whose value is an optional: a missing
 * file gives success with no record. Bad text, an oversized file or an unreadable path gives an
 * unavailable PolicyError whose message starts with a fixed prefix.
 */
#include "policy/journal.hpp"

#include <gtest/gtest.h>

#include "policy/policy_json.hpp"
#include "support/temp_dir.hpp"

namespace mp::policy {
namespace policy_journal_test {

using test::TempDir;
using test::write_file;

// A verifying record whose before snapshot is default-built and whose desired snapshot has schema
// 1, revision 1 and no policies. Its error and request digest are left unset, so the written text
// has no keys for them.
TransactionRecord sample_record() {
  return TransactionRecord{"plan-1",
                           "key-1",
                           TransactionState::verifying,
                           PolicySnapshot{},
                           PolicySnapshot{1, 1, {}},
                           std::nullopt,
                           std::nullopt};
}

TEST(TransactionJournal, WritesThePrettyRecordWithoutAnAbsentError) {
  TempDir dir;
  SystemPolicyFs fs;
  // The "new" subdirectory is never created by the test, so the successful write and the later
  // directory listing show that writing creates the parent itself.
  const auto paths = journal_paths(dir.path() / "new");
  ASSERT_TRUE(write_transaction_journal(fs, paths, sample_record()).has_value());
  // The exact text pins two-space indentation, keys in declaration order, no trailing newline, and
  // no error or requestDigest key while those are unset.
  EXPECT_EQ(test::read_file(paths.path),
            "{\n  \"id\": \"plan-1\",\n  \"idempotencyKey\": \"key-1\",\n  \"state\": "
            "\"verifying\",\n  \"before\": {\n    \"schemaVersion\": 1,\n    \"revision\": 0,\n"
            "    \"policies\": []\n  },\n  \"desired\": {\n    \"schemaVersion\": 1,\n"
            "    \"revision\": 1,\n    \"policies\": []\n  }\n}");
  // The second write goes to the same path with the optional fields set, so the read-back
  // comparison also covers them.
  auto record = sample_record();
  record.state = TransactionState::rolled_back;
  record.error = "explicit rollback";
  record.request_digest = "abc";
  ASSERT_TRUE(write_transaction_journal(fs, paths, record).has_value());
  auto read = read_transaction_journal(fs, paths);
  ASSERT_TRUE(read.has_value());
  // An engaged optional compares equal to the record, so every field, including error and digest,
  // must survive the write and read unchanged.
  EXPECT_EQ(*read, record);
  // After two writes only the journal file itself is in the directory, so the writer leaves no
  // extra file behind.
  EXPECT_EQ(test::list_directory(dir.path() / "new"),
            std::vector<std::string>{"transaction-v1.json"});
}

TEST(TransactionJournal, ReadsWhatStartUpMayFind) {
  const std::string snapshot = R"({"schemaVersion":1,"revision":0,"policies":[]})";
  const std::string base = R"("id":"i","idempotencyKey":"k","state":"committed","before":)" +
                           snapshot + R"(,"desired":)" + snapshot;
  struct Row {
    const char* name;
    std::string text;
    const char* error;
  };
  // Accepted rows must decode to the committed state with no error. This holds for an explicit
  // null error, for extra unknown keys and for the positional array of six fields. Refused rows
  // must fail as unavailable, with the decoder's message behind the prefix. A repeated key is
  // refused instead of one copy winning.
  const Row rows[] = {
      {"no error key", "{" + base + "}", nullptr},
      {"null error", "{" + base + R"(,"error":null})", nullptr},
      {"extra key", "{" + base + R"(,"later":{"x":1}})", nullptr},
      {"array form of six", R"(["i","k","committed",)" + snapshot + "," + snapshot + ",null]",
       nullptr},
      {"missing desired",
       R"({"id":"i","idempotencyKey":"k","state":"committed","before":)" + snapshot + "}",
       "decode transaction journal: missing field `desired`"},
      {"unknown state",
       R"({"id":"i","idempotencyKey":"k","state":"done","before":)" + snapshot + R"(,"desired":)" +
           snapshot + "}",
       "decode transaction journal: unknown variant `done`, expected one of `applying`, "
       "`verifying`, `committed`, `rolling_back`, `rolled_back`"},
      {"key twice", "{" + base + R"(,"id":"j"})",
       "decode transaction journal: duplicate field `id` at line 1 column 168"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    TempDir dir;
    SystemPolicyFs fs;
    // The paths point straight at the temp directory, so write_file puts the raw row text where
    // the reader looks, bypassing the writer.
    const auto paths = journal_paths(dir.path());
    write_file(paths.path, row.text);
    auto read = read_transaction_journal(fs, paths);
    if (row.error == nullptr) {
      // Success alone is not enough: because a file was written, the inner optional must hold a
      // record.
      ASSERT_TRUE(read.has_value()) << read.error().message;
      ASSERT_TRUE(read->has_value());
      EXPECT_EQ((*read)->state, TransactionState::committed);
      EXPECT_FALSE((*read)->error.has_value());
    } else {
      ASSERT_FALSE(read.has_value());
      EXPECT_EQ(read.error(), policy_error(PolicyErrorCode::unavailable, row.error));
    }
  }
}

// Before any file exists, the read succeeds but holds no record; absence is not an error.
TEST(TransactionJournal, SizeLimitAndAbsence) {
  TempDir dir;
  SystemPolicyFs fs;
  const auto paths = journal_paths(dir.path());
  auto none = read_transaction_journal(fs, paths);
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());

  // Exactly 3 MiB: white space padding after the record is still one JSON value.
  std::string text = encode_transaction_journal(sample_record());
  // With an encoded record of N bytes, N plus (kJournalMaxBytes − N) spaces makes the file exactly
  // the limit, and it is still read.
  write_file(paths.path, text + std::string(kJournalMaxBytes - text.size(), ' '));
  EXPECT_TRUE(read_transaction_journal(fs, paths).has_value());
  // One more space makes the file one byte over the limit, and the size check refuses it before
  // any decoding.
  write_file(paths.path, text + std::string(kJournalMaxBytes + 1 - text.size(), ' '));
  EXPECT_EQ(read_transaction_journal(fs, paths).error(),
            policy_error(PolicyErrorCode::unavailable, "transaction journal exceeds 3 MiB"));

  // A journal that exists but cannot be read is an error, never "no journal".
  std::filesystem::remove(paths.path);
  // A directory at the journal path makes the read fail with the OS error text after the "read
  // transaction journal: " prefix.
  std::filesystem::create_directory(paths.path);
  EXPECT_EQ(read_transaction_journal(fs, paths).error().message,
            "read transaction journal: Is a directory (os error 21)");
}

}  // namespace policy_journal_test
}  // namespace mp::policy

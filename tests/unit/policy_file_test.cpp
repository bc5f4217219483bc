/*
 * Tests the on-disk policy file, a JSON envelope holding a payload and a checksum of the payload's
 * compact encoding. persist_policy_file writes it through a SystemPolicyFs and load_policy_file
 * reads it back. Each test works in its own TempDir and checks the exact bytes written, how
 * persist and restore handle the main file and its backup, and that edited or foreign files are
 * refused. It also covers the 1 MiB limit on load and persist and the error text that names the
 * failing step. One test drives a whole engine to show that an oversized file met during an apply
 * maps to HTTP 503.
 */
#include "policy/policy_file.hpp"

#include <gtest/gtest.h>

#include "support/policy_fixture.hpp"
#include "support/temp_dir.hpp"

namespace mp::policy {
namespace policy_file_test {

using test::read_file;
using test::TempDir;
using test::write_file;

// Builds a schema-1 snapshot with one effective policy whose revision equals the snapshot's, with
// an enabled rate limit of upload bits per second up and 0 down, and no quota.
PolicySnapshot one_policy(std::uint64_t revision, std::uint64_t upload) {
  return PolicySnapshot{1,
                        revision,
                        {StoredDevicePolicy{"id-1",
                                            revision,
                                            PolicySource::marrowtide,
                                            PolicyOwner{"p", "i"},
                                            {"02:00:00:00:00:01"},
                                            RateLimitPolicy{true, upload, 0},
                                            std::nullopt,
                                            PolicyState::effective}}};
}

// Fixed reference vectors; the checksum is eight lower-case hex digits, and the empty input gives
// all zeros.
TEST(PolicyChecksum, MatchesTheReferenceVectors) {
  EXPECT_EQ(policy_checksum("123456789"), "cbf43926");
  EXPECT_EQ(policy_checksum(""), "00000000");
  EXPECT_EQ(encode_policy_payload(PolicySnapshot{}),
            R"({"schemaVersion":1,"revision":0,"policies":[]})");
  // The same checksum appears in the pretty-printed file below, so it covers the compact payload
  // encoding and not the indented bytes on disk.
  EXPECT_EQ(policy_checksum(encode_policy_payload(PolicySnapshot{})), "0d2ce169");
}

TEST(PolicyFile, EmptySnapshotIsWrittenAsTheExactBytes) {
  TempDir dir;
  SystemPolicyFs fs;
  const auto paths = policy_file_paths(dir.path() / "data");
  // The parent directory "data" does not exist yet, so persist must create it.
  ASSERT_TRUE(persist_policy_file(fs, paths, PolicySnapshot{}).has_value());
  EXPECT_EQ(read_file(paths.path),
            "{\n  \"payload\": {\n    \"schemaVersion\": 1,\n    \"revision\": 0,\n"
            "    \"policies\": []\n  },\n  \"checksum\": \"0d2ce169\"\n}");
  // The first persist writes no backup and leaves no temporary file behind.
  EXPECT_EQ(test::list_directory(dir.path() / "data"),
            std::vector<std::string>{"policies-v1.json"});
  // Round trip: the exact bytes above decode back to the default snapshot.
  auto loaded = load_policy_file(fs, paths.path);
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(*loaded, PolicySnapshot{});
}

TEST(PolicyFile, SecondPersistKeepsTheFirstAsBackup) {
  TempDir dir;
  SystemPolicyFs fs;
  const auto paths = policy_file_paths(dir.path());
  ASSERT_TRUE(persist_policy_file(fs, paths, one_policy(1, 800)).has_value());
  ASSERT_TRUE(persist_policy_file(fs, paths, one_policy(2, 1600)).has_value());
  // The second persist moved the revision-1 file to the backup before writing revision 2.
  EXPECT_EQ(*load_policy_file(fs, paths.backup), one_policy(1, 800));
  EXPECT_EQ(*load_policy_file(fs, paths.path), one_policy(2, 1600));
  // A restore writes the main file only.
  ASSERT_TRUE(restore_policy_file(fs, paths, one_policy(1, 800)).has_value());
  EXPECT_EQ(*load_policy_file(fs, paths.path), one_policy(1, 800));
  // The backup still holds revision 1 from the second persist, untouched by the restore.
  EXPECT_EQ(*load_policy_file(fs, paths.backup), one_policy(1, 800));
  // Only these two names are listed, so no temporary file survives a persist or a restore.
  EXPECT_EQ(test::list_directory(dir.path()),
            (std::vector<std::string>{"policies-v1.json", "policies-v1.json.bak"}));
}

TEST(PolicyFile, LoadRefusesWhatWasNotWrittenByUs) {
  const std::string good = encode_policy_file(one_policy(3, 800));
  auto replace = [](std::string text, std::string_view from, std::string_view to) {
    text.replace(text.find(from), from.size(), to);
    return text;
  };
  const std::string schema_two_payload = R"({"schemaVersion":2,"revision":0,"policies":[]})";
  // One load case. An empty error means the text must load as one_policy(3, 800).
  struct Row {
    const char* name;
    std::string text;
    std::optional<PolicyError> error;  // none: loads as one_policy(3, 800)
  };
  const auto unavailable = PolicyErrorCode::unavailable;
  // The reordered row loads even though its payload text differs from the compact encoding, so the
  // checksum is checked against a fresh encoding of the decoded payload. Extra envelope keys are
  // ignored.
  const Row rows[] = {
      {"as written", good, {}},
      {"re-indented, keys reordered, null rate limit elsewhere",
       R"({"checksum":")" + policy_checksum(encode_policy_payload(one_policy(3, 800))) +
           R"(","extra":1,"payload":{"policies":[{"state":"effective","rateLimit":{"downloadBitsPerSecond":0,"uploadBitsPerSecond":800,"enabled":true},"quota":null,"device":{"value":"02:00:00:00:00:01","kind":"mac"},"owner":{"instance":"i","product":"p"},"source":"marrowtide","revision":3,"id":"id-1"}],"revision":3,"schemaVersion":1}})",
       {}},
      {"a value edited by hand", replace(good, "800", "900"),
       policy_error(unavailable, "checksum mismatch in {path}")},
      {"upper-case checksum",
       replace(good, policy_checksum(encode_policy_payload(one_policy(3, 800))), "8F9F1B2A"),
       policy_error(unavailable, "checksum mismatch in {path}")},
      {"schema 2 with a right checksum",
       R"({"payload":)" + schema_two_payload + R"(,"checksum":")" +
           policy_checksum(schema_two_payload) + R"("})",
       policy_error(unavailable, "unsupported policy schema version 2")},
      {"text after the object", good + " x",
       policy_error(unavailable, "decode {path}: trailing characters at line 28 column 3")},
      {"envelope without checksum", R"({"payload":)" + schema_two_payload + "}",
       policy_error(unavailable, "decode {path}: missing field `checksum`")},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    TempDir dir;
    SystemPolicyFs fs;
    const auto path = dir.path() / "policies-v1.json";
    write_file(path, row.text);
    auto loaded = load_policy_file(fs, path);
    if (!row.error) {
      // The error message is streamed so a wrongly refused row shows why.
      ASSERT_TRUE(loaded.has_value()) << loaded.error().message;
      EXPECT_EQ(*loaded, one_policy(3, 800));
      continue;
    }
    ASSERT_FALSE(loaded.has_value());
    auto expected = *row.error;
    // Error messages carry the per-run temp path, so the "{path}" placeholder (6 characters) is
    // replaced before comparing.
    if (auto at = expected.message.find("{path}"); at != std::string::npos) {
      expected.message.replace(at, 6, path.string());
    }
    EXPECT_EQ(loaded.error(), expected);
  }
}

TEST(PolicyFile, SizeLimitHoldsOnLoadAndStopsTheNextPersist) {
  TempDir dir;
  SystemPolicyFs fs;
  const auto paths = policy_file_paths(dir.path());
  // An encoded snapshot over the limit is the request's fault: capacity_exceeded, naming the
  // "policies" field.
  const auto too_large =
      policy_error(PolicyErrorCode::capacity_exceeded, "policy file exceeds 1 MiB", "policies");
  // A file that grew too large on disk is the server's fault, not the request's: unavailable,
  // naming the file.
  const auto file_too_large = policy_error(PolicyErrorCode::unavailable,
                                           "policy file " + paths.path.string() + " exceeds 1 MiB");

  // Exactly 1 MiB passes the size check (and then fails on its content); one byte more is
  // refused before it is read.
  write_file(paths.path, std::string(kPolicyFileMaxBytes, ' '));
  // With exactly kPolicyFileMaxBytes spaces, the failure comes from decoding and not from the size
  // check.
  EXPECT_EQ(load_policy_file(fs, paths.path).error().message.substr(0, 7), "decode ");
  write_file(paths.path, std::string(kPolicyFileMaxBytes + 1, ' '));
  EXPECT_EQ(load_policy_file(fs, paths.path).error(), file_too_large);
  // Persist reads the existing main file to back it up, so an oversized main file also blocks the
  // next write.
  EXPECT_EQ(persist_policy_file(fs, paths, one_policy(1, 800)).error(), file_too_large);

  // A missing file reads as the system says so.
  std::filesystem::remove(paths.path);
  // The stat failure text is passed through with the OS error number appended.
  EXPECT_EQ(load_policy_file(fs, paths.path).error().message,
            "stat " + paths.path.string() + ": No such file or directory (os error 2)");

  PolicySnapshot crowded;
  // 1025 policies is past the supported count, refused before any size check.
  for (std::size_t i = 0; i < 1025; ++i) crowded.policies.push_back(one_policy(1, 8).policies[0]);
  EXPECT_EQ(persist_policy_file(fs, paths, crowded).error(),
            policy_error(PolicyErrorCode::capacity_exceeded,
                         "policy count exceeds the supported maximum", "policies"));
  PolicySnapshot wide = one_policy(1, 8);
  // A single policy whose owner product alone is 1 MiB pushes the encoding over the limit.
  wide.policies[0].owner.product = std::string(kPolicyFileMaxBytes, 'x');
  EXPECT_EQ(persist_policy_file(fs, paths, wide).error(), too_large);
  // The main file was removed above, and neither refused persist wrote one.
  EXPECT_FALSE(std::filesystem::exists(paths.path));
}

// The policy file found too large by an apply (its backup step reads it): 503 unavailable,
// naming the file, where a request the file could not hold is the client's 400.
TEST(PolicyFile, AnOversizedFileMetAtRunTimeIsAnsweredAsTheServersFault) {
  TempDir dir;
  test::MemoryMapsState maps;
  auto engine = test::open_test_engine(dir.path(), maps);
  ASSERT_TRUE(engine.has_value()) << engine.error().message;
  // The first apply creates the policy file, which is then overwritten with one byte too many.
  ASSERT_TRUE(
      test::plan_and_apply(**engine,
                           test::mutation(0, "k1", {test::rate_input("02:00:00:00:00:01", 800, 0)}))
          .has_value());
  const auto path = policy_file_paths(dir.path()).path;
  write_file(path, std::string(kPolicyFileMaxBytes + 1, ' '));

  auto applied = test::plan_and_apply(
      **engine, test::mutation(1, "k2", {test::rate_input("02:00:00:00:00:02", 800, 0)}));
  ASSERT_FALSE(applied.has_value());
  EXPECT_EQ(applied.error(), policy_error(PolicyErrorCode::unavailable,
                                          "policy file " + path.string() + " exceeds 1 MiB"));
  // An unavailable code maps to 503, unlike the client's 400 for capacity_exceeded.
  EXPECT_EQ(http_status(applied.error().code), 503);
}

TEST(PolicyFile, ReportsTheStepThatFailed) {
  TempDir dir;
  SystemPolicyFs fs;
  // A regular file named "blocker" makes the directory below it impossible to create.
  write_file(dir.path() / "blocker", "x");
  const auto paths = policy_file_paths(dir.path() / "blocker" / "data");
  // Only the 25-character step prefix is compared; the rest is OS text.
  EXPECT_EQ(persist_policy_file(fs, paths, PolicySnapshot{}).error().message.substr(0, 25),
            "create policy directory: ");
  // A bare file name has no parent directory, so persist refuses it before touching the disk.
  EXPECT_EQ(persist_policy_file(fs, PolicyFilePaths{"policies-v1.json", "b", "t"}, PolicySnapshot{})
                .error(),
            policy_error(PolicyErrorCode::unavailable, "policy path has no parent"));
}

}  // namespace policy_file_test
}  // namespace mp::policy

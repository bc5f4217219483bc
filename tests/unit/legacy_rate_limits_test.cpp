/*
 * Tests the reading of the old rate limit file and its move into the schedule file.
 * parse_legacy_rate_limits takes lines of MAC, rx and tx and ignores comments, blanks and lines
 * without exactly three tokens. It stops at the first bad line with an error naming it.
 * migrate_legacy_rate_limits turns each entry with a nonzero limit into an all-week, all-day
 * schedule rule with a fresh id, saves it together with the existing rules and removes the legacy
 * file. On any failure it writes nothing and keeps the file.
 */
#include "modules/traffic/files/legacy_rate_limits.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "modules/traffic/files/schedule_file.hpp"
#include "support/devices.hpp"
#include "support/failure.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "utils/uuid.hpp"

namespace mp {
namespace {

using test::Failure;
using test::read_file;
using test::TempDir;
using test::write_file;

TEST(LegacyRateLimits, ParsesEntriesAndNamesTheFirstFaultyLine) {
  struct Row {
    const char* name;
    std::string text;
    std::vector<LegacyRateLimitEntry> entries;
    Failure failure;  // empty message: success
  };
  // Line numbers in messages count every line, comments and blanks included. The colon-form MAC
  // errors carry no line number. A failed number parse keeps the parser's message as its cause.
  const Row rows[] = {
      {"comments, blanks and lines of other token counts",
       "# mac rx tx\n\n   \naa:bb:cc:dd:ee:ff 100\naa:bb:cc:dd:ee:ff 1 2 3\n",
       {},
       {}},
      {"colon form, 12 upper-case digits, tabs, CRLF and a plus sign",
       "aa:bb:cc:dd:ee:ff 1000 2000\r\n\t001122334455\t0\t+500\n",
       {{test::kPhone, 1000, 2000}, {test::kLaptop, 0, 500}},
       {}},
      {"dash separators, counted after a comment line",
       "# header\n\naa-bb-cc-dd-ee-ff 1 1\n",
       {},
       {"invalid mac format at line 3", {}}},
      {"12 bytes that are not hex pairs",
       "aabbccddeefg 1 1\n",
       {},
       {"invalid mac hex at line 1", {}}},
      {"colon form with a bad part",
       "aa:bb:cc:dd:ee:zz 1 1\n",
       {},
       {"Invalid MAC segment 'zz': not hex", {"invalid digit found in string"}}},
      {"colon form with five parts",
       "aa:bb:cc:dd:ee 1 1\n",
       {},
       {"Invalid MAC address format", {}}},
      {"negative rx",
       "aa:bb:cc:dd:ee:ff -5 1\n",
       {},
       {"invalid rx at line 1", {"invalid digit found in string"}}},
      {"tx too large, after a good line",
       "aa:bb:cc:dd:ee:ff 1 1\n001122334455 1 18446744073709551616\n",
       {},
       {"invalid tx at line 2", {"number too large to fit in target type"}}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto parsed = parse_legacy_rate_limits(row.text);
    if (row.failure.message.empty()) {
      ASSERT_TRUE(parsed.has_value()) << parsed.error().message();
      EXPECT_EQ(*parsed, row.entries);
    } else {
      ASSERT_FALSE(parsed.has_value());
      EXPECT_EQ(parsed.error().message(), row.failure.message);
      EXPECT_EQ(parsed.error().causes(), row.failure.causes);
    }
  }
}

TEST(LegacyRateLimits, MigratesLimitedEntriesIntoTheScheduleAndRemovesTheFile) {
  TempDir dir;
  const auto legacy = dir.path() / "rate_limits.txt";
  // A rule already saved for the same MAC, 01:00 to 02:00 with days 0x01, so the migrated rules
  // must be saved alongside it rather than replace it.
  const ScheduledLimit existing{.id = "0b6c5a2e-8f1d-4c3b-9a7e-2d4f6a8c0e1b",
                                .mac = test::kPhone,
                                .start_hour = 1,
                                .start_min = 0,
                                .end_hour = 2,
                                .end_min = 0,
                                .days = 0x01,
                                .wan_rx_rate_limit = 9,
                                .wan_tx_rate_limit = 9};
  ASSERT_TRUE(save_scheduled_limits(dir.path(), std::vector{existing}).has_value());
  // The first line has both limits zero and is skipped as unlimited. The other two give the
  // phone's MAC in colon form and in bare upper-case form and become two separate rules.
  write_file(legacy,
             "# legacy\n"
             "001122334455 0 0\n"
             "aa:bb:cc:dd:ee:ff 0 500\n"
             "AABBCCDDEEFF 7000 8000\n");

  test::LogCapture log;
  ASSERT_TRUE(migrate_legacy_rate_limits(dir.path()).has_value());

  EXPECT_FALSE(std::filesystem::exists(legacy));
  auto rules = load_scheduled_limits(dir.path());
  ASSERT_TRUE(rules.has_value());
  ASSERT_EQ(rules->size(), 3u);
  EXPECT_EQ((*rules)[2], existing) << "the all-day rules start earlier and sort first";
  const ScheduledLimit* migrated[] = {&(*rules)[0], &(*rules)[1]};
  const std::pair<std::uint64_t, std::uint64_t> limits[] = {{0, 500}, {7000, 8000}};
  for (std::size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    const auto& r = *migrated[i];
    // A version-4 UUID in text form is 36 characters long, with the version digit '4' at index 14.
    EXPECT_TRUE(is_uuid_text(r.id) && r.id.size() == 36 && r.id[14] == '4') << r.id;
    EXPECT_EQ(r.mac, test::kPhone);
    EXPECT_EQ(std::tie(r.start_hour, r.start_min, r.end_hour, r.end_min, r.days),
              std::make_tuple(0, 0, 23, 59, 0x7F));
    EXPECT_EQ(std::make_pair(r.wan_rx_rate_limit, r.wan_tx_rate_limit), limits[i]);
  }
  EXPECT_NE((*rules)[0].id, (*rules)[1].id) << "two lines of one MAC get two ids";
  // The file on disk must equal what format_schedule_file writes for the loaded rules, so saving
  // and loading agree.
  EXPECT_EQ(read_file(dir.path() / "rate_limits_schedule.txt"), format_schedule_file(*rules));

  const auto lines = log.lines();
  // The count logged is of migrated entries, 2 here; the unlimited line gets a debug line instead.
  const std::vector<std::string> expected = {
      "[DEBUG marrowtide_pellmoray::storage::traffic] Skipping migration of unlimited rate "
      "limit for MAC: 00:11:22:33:44:55",
      "[INFO  marrowtide_pellmoray::storage::traffic] Migrated 2 legacy rate limit entries from "
      "rate_limits.txt to scheduled format"};
  EXPECT_EQ(lines, expected);
}

TEST(LegacyRateLimits, FailureOrNothingToMigrateLeavesTheScheduleAlone) {
  struct Row {
    const char* name;
    std::string legacy;
    std::optional<std::string> schedule;  // content before; none = no file
    bool succeeds;
    bool legacy_removed;
  };
  // "ab 1" has two tokens and is ignored, so the first row has nothing to migrate, yet the legacy
  // file is still removed and no schedule is created. A bad line after a good one fails the whole
  // parse, so nothing is migrated in part. A schedule or legacy file holding bytes that are not
  // valid text also keeps the legacy file.
  const Row rows[] = {
      {"only comments and blanks: removed, no schedule written", "# nothing\n\nab 1\n",
       std::nullopt, true, true},
      {"only unlimited entries: removed, schedule untouched", "aa:bb:cc:dd:ee:ff 0 0\n",
       "# kept as it is\n", true, true},
      {"a faulty line after a good one: nothing written, legacy kept",
       "aa:bb:cc:dd:ee:ff 1 1\naa:bb:cc:dd:ee:ff x 1\n", "# kept as it is\n", false, false},
      {"schedule unreadable: nothing written, legacy kept", "aa:bb:cc:dd:ee:ff 1 1\n",
       "\xff not text\n", false, false},
      {"legacy file not text: legacy kept", "aa:bb:cc:dd:ee:ff 1 1 \xfe\n", std::nullopt, false,
       false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    TempDir dir;
    const auto legacy = dir.path() / "rate_limits.txt";
    const auto schedule = dir.path() / "rate_limits_schedule.txt";
    write_file(legacy, row.legacy);
    if (row.schedule) write_file(schedule, *row.schedule);
    test::LogCapture log;
    EXPECT_EQ(migrate_legacy_rate_limits(dir.path()).has_value(), row.succeeds);
    EXPECT_EQ(std::filesystem::exists(legacy), !row.legacy_removed);
    if (row.schedule) {
      EXPECT_EQ(read_file(schedule), *row.schedule);
    } else {
      EXPECT_FALSE(std::filesystem::exists(schedule));
    }
    for (const auto& line : log.lines()) EXPECT_EQ(line.find("Migrated"), std::string::npos);
  }
}

// With no legacy file, migration succeeds and creates nothing, not even an empty schedule.
TEST(LegacyRateLimits, MissingFileMigratesNothing) {
  TempDir dir;
  EXPECT_TRUE(migrate_legacy_rate_limits(dir.path()).has_value());
  EXPECT_TRUE(test::list_directory(dir.path()).empty());
}

}  // namespace
}  // namespace mp

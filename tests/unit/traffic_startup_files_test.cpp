/*
 * Checks how the traffic module reads its files at startup. Schedule lines can be accepted,
 * skipped, or fail the whole read with a message naming the line. The settings text is read by
 * line position and never fails. Missing storage files are created and present ones are left as
 * they are. Every case writes its input into a fresh TempDir, so no file carries over between
 * rows. The last test runs load_schedule_file, then load_rate_limit_settings, on one
 * TrafficContext, and checks the rewritten schedule on disk and the filled shared stores.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>

#include "modules/traffic/files/rate_limit_settings_file.hpp"
#include "modules/traffic/files/rate_limit_settings_reader.hpp"
#include "modules/traffic/files/schedule_startup_reader.hpp"
#include "modules/traffic/stores/scheduled_limit.hpp"
#include "modules/traffic/traffic_context.hpp"
#include "modules/traffic/traffic_init.hpp"
#include "support/schedule_text.hpp"
#include "support/temp_dir.hpp"

namespace mp {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::TempDir;
using test::write_file;

using test::kScheduleFileHeader;
constexpr std::string_view kId = "0b6a5f8e-2c1d-4f3a-9b7e-1a2b3c4d5e6f";

// The MACs here differ only in their last byte, so device_mac(1) is what aa:bb:cc:dd:ee:01,
// AA:BB:CC:DD:EE:01 and aabbccddee01 must all parse to.
MacAddress device_mac(std::uint8_t last) {
  return {0xaa, 0xbb, 0xcc, 0xdd, 0xee, last};
}

TEST(ScheduleStartupReader, ReadsSkipsAndFailsByLine) {
  struct Row {
    const char* name;
    std::string body;  // after the two header lines
    std::size_t rules = 0;
    std::size_t skipped = 0;
    bool needs_rewrite = false;
    // When set, the read must fail with exactly this message and the counts are not checked.
    std::optional<std::string> error;
  };
  const std::string id(kId);
  // The tx value 18446744073709551616 is one past the largest 64-bit value and the rx value is
  // negative, so both limits must fit an unsigned 64-bit field; the colon MAC row expects a
  // message without a line number.
  const Row rows[] = {
      {"written form", id + " aa:bb:cc:dd:ee:01 schedule 08:00 18:30 1111100 100 200\n", 1, 0,
       false, std::nullopt},
      {"legacy line without id", "aabbccddee01 schedule 08:00 18:00 1,2,3 0 5\n", 1, 0, true,
       std::nullopt},
      {"24:00 end", id + " aa:bb:cc:dd:ee:01 schedule 22:00 24:00 1111111 1 1\n", 1, 0, true,
       std::nullopt},
      {"six fields, bad id, keyword case are skipped",
       "aa:bb:cc:dd:ee:01 schedule 08:00 18:00 1111111 1\n"
       "not-a-uuid aa:bb:cc:dd:ee:01 schedule 08:00 18:00 1111111 1 1\n" +
           id + " aa:bb:cc:dd:ee:01 Schedule 08:00 18:00 1111111 1 1\n",
       0, 3, false, std::nullopt},
      {"12 bytes with a non-hex character", id + " aabbccddeeZZ schedule 08:00 18:00 1111111 1 1\n",
       0, 0, false, "invalid mac hex at line 3"},
      {"short MAC token", id + " aabbcc schedule 08:00 18:00 1111111 1 1\n", 0, 0, false,
       "invalid mac format at line 3"},
      {"bad colon MAC", id + " aa:bb:cc:dd:ee schedule 08:00 18:00 1111111 1 1\n", 0, 0, false,
       "Invalid MAC address format"},
      {"bad start", "\n# note\n" + id + " aa:bb:cc:dd:ee:01 schedule 25:00 18:00 1111111 1 1\n", 0,
       0, false, "invalid start time at line 5"},
      {"bad end", id + " aa:bb:cc:dd:ee:01 schedule 08:00 18:60 1111111 1 1\n", 0, 0, false,
       "invalid end time at line 3"},
      {"bad days", id + " aa:bb:cc:dd:ee:01 schedule 08:00 18:00 8 1 1\n", 0, 0, false,
       "invalid days format at line 3"},
      {"bad rx", id + " aa:bb:cc:dd:ee:01 schedule 08:00 18:00 1111111 -1 1\n", 0, 0, false,
       "invalid rx at line 3"},
      {"tx too large",
       id + " aa:bb:cc:dd:ee:01 schedule 08:00 18:00 1111111 1 18446744073709551616\n", 0, 0, false,
       "invalid tx at line 3"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TempDir dir;
    write_file(dir.path() / "rate_limits_schedule.txt",
               std::string(kScheduleFileHeader) + row.body);
    auto reading = read_schedule_file_at_startup(dir.path());
    if (row.error) {
      ASSERT_FALSE(reading);
      EXPECT_EQ(reading.error().message(), *row.error);
      continue;
    }
    ASSERT_TRUE(reading) << reading.error().message();
    EXPECT_EQ(reading->rules.size(), row.rules);
    EXPECT_EQ(reading->skipped.size(), row.skipped);
    EXPECT_EQ(reading->needs_rewrite, row.needs_rewrite);
  }
}

// A schedule file that cannot be examined (its status cannot be read) is no file: an empty
// list, no error, and nothing is read through it.
TEST(ScheduleStartupReader, AFileThatCannotBeExaminedGivesNoRules) {
  // The first target does not exist, giving a dangling link, and the second makes the link point
  // at itself; either way its status cannot be read.
  for (const char* target : {"gone.txt", "rate_limits_schedule.txt"}) {
    SCOPED_TRACE(target);
    TempDir dir;
    fs::create_symlink(target, dir.path() / "rate_limits_schedule.txt");
    auto reading = read_schedule_file_at_startup(dir.path());
    ASSERT_TRUE(reading) << reading.error().message();
    EXPECT_TRUE(reading->rules.empty());
    EXPECT_TRUE(reading->skipped.empty());
  }
}

// The days string maps its first character to bit 0, so 0000011 sets bits 5 and 6, 0b1100000;
// 24:00 is stored as 23:59, the plus sign on rx is accepted, and the uppercase MAC equals
// device_mac(1).
TEST(ScheduleStartupReader, KeepsIdsAndFixesTheEndOfDay) {
  TempDir dir;
  write_file(dir.path() / "rate_limits_schedule.txt",
             std::string(kScheduleFileHeader) + std::string(kId) +
                 " AA:BB:CC:DD:EE:01 schedule 22:00 24:00 0000011 +7 0\n");
  auto reading = read_schedule_file_at_startup(dir.path());
  ASSERT_TRUE(reading);
  ASSERT_EQ(reading->rules.size(), 1u);
  EXPECT_EQ(reading->rules[0], (ScheduledLimit{.id = std::string(kId),
                                               .mac = device_mac(1),
                                               .start_hour = 22,
                                               .start_min = 0,
                                               .end_hour = 23,
                                               .end_min = 59,
                                               .days = 0b1100000,
                                               .wan_rx_rate_limit = 7,
                                               .wan_tx_rate_limit = 0}));
}

TEST(RateLimitSettingsReader, ReadsByPositionLeniently) {
  struct Row {
    const char* name;
    std::string text;
    RateLimitSettings expected;
  };
  const Row rows[] = {
      {"empty file", "", {.macs = {}}},
      {"YES in capitals, limits and a list",
       "YES\n100 200 extra\naa:bb:cc:dd:ee:01, AABBCCDDEE01 ,bogus,,aabbccddee02\n",
       {.enabled = true,
        .default_wan_rx_rate_limit = 100,
        .default_wan_tx_rate_limit = 200,
        .macs = {device_mac(1), device_mac(2)}}},
      {"a comment line is not skipped", "# settings\ntrue\n", {.macs = {}}},
      {"one number", "on\n100\n", {.enabled = true, .macs = {}}},
      {"a number and a word", "1\n100 fast\n", {.enabled = true, .macs = {}}},
      {"carriage returns",
       "true\r\n5 6\r\n\r\n",
       {.enabled = true,
        .default_wan_rx_rate_limit = 5,
        .default_wan_tx_rate_limit = 6,
        .macs = {}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const RateLimitSettings got = parse_rate_limit_settings(row.text);
    EXPECT_EQ(got.enabled, row.expected.enabled);
    EXPECT_EQ(got.default_wan_rx_rate_limit, row.expected.default_wan_rx_rate_limit);
    EXPECT_EQ(got.default_wan_tx_rate_limit, row.expected.default_wan_tx_rate_limit);
    EXPECT_EQ(got.macs, row.expected.macs);
  }
}

// A fresh directory gets metrics/longterm, an empty bindings file and a policy of disabled, zero
// limits and no MACs, the same three-line layout the settings reader parses. A regular file named
// metrics blocks the directory, and the error names the data directory.
TEST(TrafficStorageFiles, CreatesWhatIsMissingAndNeverTouchesWhatExists) {
  TempDir fresh;
  ASSERT_TRUE(ensure_traffic_storage_files(fresh.path()));
  EXPECT_TRUE(fs::is_directory(fresh.path() / "metrics" / "longterm"));
  EXPECT_EQ(read_file(fresh.path() / "hostname_bindings.txt"), "");
  EXPECT_EQ(read_file(fresh.path() / "rate_limit_policy.txt"), "false\n0 0\n\n");

  TempDir kept;
  write_file(kept.path() / "hostname_bindings.txt", "aa:bb:cc:dd:ee:01 tv\n");
  write_file(kept.path() / "rate_limit_policy.txt", "true\n1 2\n\n");
  ASSERT_TRUE(ensure_traffic_storage_files(kept.path()));
  EXPECT_EQ(read_file(kept.path() / "hostname_bindings.txt"), "aa:bb:cc:dd:ee:01 tv\n");
  EXPECT_EQ(read_file(kept.path() / "rate_limit_policy.txt"), "true\n1 2\n\n");

  TempDir blocked;
  write_file(blocked.path() / "metrics", "a file where the directory belongs");
  auto failed = ensure_traffic_storage_files(blocked.path());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(),
            "Failed to create metrics dir under " + blocked.path().string());
}

// The line has no id and ends at 24:00, so loading rewrites it with the id assigned while loading
// and an end of 23:59.
TEST(TrafficStorageFiles, LoadsScheduleAndSettingsIntoTheContext) {
  TempDir dir;
  write_file(
      dir.path() / "rate_limits_schedule.txt",
      fmt::format("{}aa:bb:cc:dd:ee:01 schedule 08:00 24:00 1111111 10 20\n", kScheduleFileHeader));
  write_file(dir.path() / "rate_limit_policy.txt", "true\n3 4\naa:bb:cc:dd:ee:02\n");
  TrafficContext context;
  context.options.common.data_dir = dir.path().string();
  // Each shared store the two loaders fill is created before they run.
  context.scheduled_limits = make_shared_guarded<std::vector<ScheduledLimit>>();
  context.rate_limit_whitelist = make_shared_guarded<std::set<MacAddress>>();
  context.whitelist_enabled = std::make_shared<std::atomic<bool>>(false);
  context.default_wan_rate_limits = make_shared_guarded<WanRateLimits>();

  ASSERT_TRUE(load_schedule_file(context));
  load_rate_limit_settings(context);

  const auto rules = context.scheduled_limits->copy();
  ASSERT_EQ(rules.size(), 1u);
  EXPECT_EQ(rules[0].end_hour, 23);
  EXPECT_EQ(rules[0].end_min, 59);
  // Rewritten in the current form, under the id it was given.
  EXPECT_EQ(read_file(dir.path() / "rate_limits_schedule.txt"),
            fmt::format("{}{} aa:bb:cc:dd:ee:01 schedule 08:00 23:59 1111111 10 20\n",
                        kScheduleFileHeader, rules[0].id));
  EXPECT_TRUE(context.whitelist_enabled->load());
  EXPECT_EQ(context.default_wan_rate_limits->copy(), (WanRateLimits{3, 4}));
  EXPECT_EQ(context.rate_limit_whitelist->copy(), (std::set<MacAddress>{device_mac(2)}));
}

}  // namespace
}  // namespace mp

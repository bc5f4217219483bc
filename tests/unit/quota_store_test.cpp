/*
 * Tests the quota store's persistence: saving the locked QuotaState to traffic_quotas.json,
 * removing one device's quota, and parsing the file format. A test locks the store to get the
 * state, changes it, then passes it to the free functions. A successful save writes pretty JSON
 * entries sorted by MAC, clears dirty and records the clock time. A failed save leaves the state
 * and the directory as they were.
 */
#include "modules/traffic/stores/quota_store.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/devices.hpp"
#include "support/manual_clock.hpp"
#include "support/temp_dir.hpp"

namespace mp {
namespace {

// Clock reading given to each save; a successful save must copy it into last_persist_ms.
constexpr std::int64_t kSaveMs = 1765645500123;

// Each period holds a different count from 1 to 6, so a swapped or dropped field shows up in a
// comparison.
const TrafficQuotaUsage kRolledUsage{.minute_key = "2026-12-13T17:05",
                                     .minute_bytes = 1,
                                     .hour_key = "2026-12-13T17",
                                     .hourly_bytes = 2,
                                     .day_key = "2026-12-13",
                                     .daily_bytes = 3,
                                     .week_key = "2026-W50",
                                     .weekly_bytes = 4,
                                     .month_key = "2026-12",
                                     .monthly_bytes = 5,
                                     .total_bytes = 6};

// Expected bytes when no device has a quota: two-space indentation and no trailing newline.
const char* const kEmptyFile = "{\n  \"schema_version\": 1,\n  \"entries\": []\n}";

// Laptop with no usage yet, phone with rolled usage; a stray usage without quota.
const char* const kTwoEntryFile = R"({
  "schema_version": 1,
  "entries": [
    {
      "mac": "00:11:22:33:44:55",
      "quota": {
        "minute_bytes": 0,
        "hourly_bytes": 0,
        "daily_bytes": 1000,
        "weekly_bytes": 0,
        "monthly_bytes": 0,
        "total_bytes": 0
      },
      "usage": {
        "minute_key": "",
        "minute_bytes": 0,
        "hour_key": "",
        "hourly_bytes": 0,
        "day_key": "",
        "daily_bytes": 0,
        "week_key": "",
        "weekly_bytes": 0,
        "month_key": "",
        "monthly_bytes": 0,
        "total_bytes": 0
      }
    },
    {
      "mac": "aa:bb:cc:dd:ee:ff",
      "quota": {
        "minute_bytes": 10,
        "hourly_bytes": 20,
        "daily_bytes": 30,
        "weekly_bytes": 40,
        "monthly_bytes": 50,
        "total_bytes": 18446744073709551615
      },
      "usage": {
        "minute_key": "2026-12-13T17:05",
        "minute_bytes": 1,
        "hour_key": "2026-12-13T17",
        "hourly_bytes": 2,
        "day_key": "2026-12-13",
        "daily_bytes": 3,
        "week_key": "2026-W50",
        "weekly_bytes": 4,
        "month_key": "2026-12",
        "monthly_bytes": 5,
        "total_bytes": 6
      }
    }
  ]
})";

// The phone's total limit is the largest 64-bit value, and the MAC with usage but no limit shows
// that entries are written only for devices with a limit.
void fill_two_entries(QuotaState& state) {
  state.limits[test::kPhone] = TrafficQuota{10, 20, 30, 40, 50, 18446744073709551615ull};
  // The laptop has a limit but no usage, so its entry carries zero usage with empty keys.
  state.limits[test::kLaptop] = TrafficQuota{.daily_bytes = 1000};
  state.usage[test::kPhone] = kRolledUsage;
  state.usage[MacAddress{0x02, 0, 0, 0, 0, 1}] = kRolledUsage;  // no quota: not written
  state.dirty = true;
}

// Each row saves into a data directory that does not exist yet, then checks the exact bytes, that
// only the final file remains, and that the bytes parse back to persisted_quota_state.
TEST(QuotaStore, SaveWritesThePrettyFileAndClearsDirty) {
  struct Row {
    const char* name;
    void (*fill)(QuotaState&);
    const char* bytes;
  };
  const Row rows[] = {
      {"no quota", [](QuotaState& s) { s.dirty = true; }, kEmptyFile},
      {"two quotas sorted by MAC, usage of others dropped", fill_two_entries, kTwoEntryFile},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    test::TempDir dir;
    const auto data_dir = dir.path() / "data";
    QuotaStore store(data_dir, 5);
    test::ManualClock clock(kSaveMs);
    auto quotas = store.lock();
    row.fill(*quotas);
    ASSERT_TRUE(save_quota_state(*quotas, clock).has_value());
    EXPECT_EQ(test::read_file(data_dir / "traffic_quotas.json"), row.bytes);
    // No temporary or other extra file may remain beside the saved one.
    EXPECT_EQ(test::list_directory(data_dir), std::vector<std::string>{"traffic_quotas.json"});
    EXPECT_FALSE(quotas->dirty);
    EXPECT_EQ(quotas->last_persist_ms, static_cast<std::uint64_t>(kSaveMs));
    const auto parsed = parse_quota_file(row.bytes);
    ASSERT_TRUE(parsed.has_value()) << parsed.error().message();
    EXPECT_EQ(*parsed, persisted_quota_state(*quotas)) << "the file reads back as written";
  }
}

TEST(QuotaStore, FailedSaveKeepsDirtyAndLeavesNoTemporaryFile) {
  test::TempDir dir;
  // The 5 given here is the last_persist_ms that a failed save must leave unchanged.
  QuotaStore store(dir.path(), 5);
  test::ManualClock clock(kSaveMs);
  // A non-empty directory where the file should be: the rename over it fails.
  std::filesystem::create_directories(dir.path() / "traffic_quotas.json" / "occupied");
  auto quotas = store.lock();
  fill_two_entries(*quotas);
  // Two attempts, each one millisecond later, show that a failure neither moves last_persist_ms
  // nor leaves a temporary file in the way of the next try.
  for (int attempt = 0; attempt < 2; ++attempt) {
    SCOPED_TRACE(attempt);
    clock.advance(1);
    EXPECT_FALSE(save_quota_state(*quotas, clock).has_value());
    EXPECT_TRUE(quotas->dirty);
    EXPECT_EQ(quotas->last_persist_ms, 5u);
    EXPECT_EQ(test::list_directory(dir.path()), std::vector<std::string>{"traffic_quotas.json"});
  }
}

// Removal deletes both limit and usage for the MAC, but returns true and marks the state dirty
// only when a limit existed; other devices' limits stay.
TEST(QuotaStore, RemovalReportsWhetherAQuotaExisted) {
  struct Row {
    const char* name;
    bool has_quota;
    bool has_usage;
    bool removed;
  };
  const Row rows[] = {
      {"quota and usage", true, true, true},
      {"quota without usage", true, false, true},
      {"usage without quota", false, true, false},
      {"nothing", false, false, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Nothing is saved in this test, so the data directory is never created.
    QuotaStore store("/nonexistent", 0);
    auto quotas = store.lock();
    // The laptop's limit shows that removal touches only the given MAC.
    quotas->limits[test::kLaptop] = TrafficQuota{.total_bytes = 1};
    if (row.has_quota) quotas->limits[test::kPhone] = TrafficQuota{.daily_bytes = 1};
    if (row.has_usage) quotas->usage[test::kPhone] = kRolledUsage;
    EXPECT_EQ(remove_traffic_quota(*quotas, test::kPhone), row.removed);
    EXPECT_EQ(quotas->dirty, row.removed);
    EXPECT_FALSE(quotas->limits.contains(test::kPhone));
    EXPECT_FALSE(quotas->usage.contains(test::kPhone));
    EXPECT_TRUE(quotas->limits.contains(test::kLaptop));
  }
}

TEST(QuotaFile, ReadsOptionalPartsAndRefusesMalformedFiles) {
  // Expected usage when the minute fields are left out: empty key and zero bytes, other periods as
  // in kRolledUsage.
  const TrafficQuotaUsage no_minute = [] {
    auto u = kRolledUsage;
    u.minute_key.clear();
    u.minute_bytes = 0;
    return u;
  }();
  const std::string usage_without_minute =
      R"({"hour_key":"2026-12-13T17","hourly_bytes":2,"day_key":"2026-12-13","daily_bytes":3,)"
      R"("week_key":"2026-W50","weekly_bytes":4,"month_key":"2026-12","monthly_bytes":5,)"
      R"("total_bytes":6})";
  const std::string quota_without_minute =
      R"({"hourly_bytes":2,"daily_bytes":3,"weekly_bytes":4,"monthly_bytes":5,"total_bytes":6})";
  struct Row {
    const char* name;
    std::string text;
    std::optional<PersistedQuotaState> state;
    std::string error;
  };
  // Missing entries default to an empty list, a schema version other than 1 is returned rather
  // than refused, and the root may also be the array [version, entries]. In a quota only
  // minute_bytes may be left out, defaulting to 0. Duplicate keys, missing limits, negative
  // counters and trailing text are errors that carry the parser's message.
  const Row rows[] = {
      {"entries absent", R"({"schema_version":1})", PersistedQuotaState{1, {}}, ""},
      {"unknown keys skipped, other version kept for the loader",
       R"({"note":"x","schema_version":2,"entries":[]})", PersistedQuotaState{2, {}}, ""},
      {"array form of the root", R"([1, []])", PersistedQuotaState{1, {}}, ""},
      {"usage absent, quota without minute limit",
       R"({"schema_version":1,"entries":[{"mac":"aa:bb:cc:dd:ee:ff","quota":)" +
           quota_without_minute + "}]}",
       PersistedQuotaState{1, {{"aa:bb:cc:dd:ee:ff", {0, 2, 3, 4, 5, 6}, TrafficQuotaUsage{}}}},
       ""},
      {"usage without minute fields",
       R"({"schema_version":1,"entries":[{"mac":"m","quota":)" + quota_without_minute +
           R"(,"usage":)" + usage_without_minute + "}]}",
       PersistedQuotaState{1, {{"m", {0, 2, 3, 4, 5, 6}, no_minute}}}, ""},
      {"empty file", "", std::nullopt, "EOF while parsing a value at line 1 column 0"},
      {"schema version missing", R"({"entries":[]})", std::nullopt,
       "missing field `schema_version`"},
      {"key given twice", R"({"schema_version":1,"schema_version":1})", std::nullopt,
       "duplicate field `schema_version` at line 1 column 36"},
      {"quota key given twice in an entry",
       R"({"schema_version":1,"entries":[{"mac":"m","quota":{"hourly_bytes":1,"hourly_bytes":2}}]})",
       std::nullopt, "duplicate field `hourly_bytes` at line 1 column 82"},
      {"quota lacks a required limit",
       R"({"schema_version":1,"entries":[{"mac":"m","quota":{"hourly_bytes":1}}]})", std::nullopt,
       "missing field `daily_bytes`"},
      {"entry without quota", R"({"schema_version":1,"entries":[{"mac":"m"}]})", std::nullopt,
       "missing field `quota`"},
      {"negative counter",
       R"({"schema_version":1,"entries":[{"mac":"m","quota":)" +
           std::string(R"({"hourly_bytes":-1,"daily_bytes":3,"weekly_bytes":4,)") +
           R"("monthly_bytes":5,"total_bytes":6}}]})",
       std::nullopt, "invalid value: integer `-1`, expected u64"},
      {"trailing text", R"({"schema_version":1} x)", std::nullopt,
       "trailing characters at line 1 column 22"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto parsed = parse_quota_file(row.text);
    if (row.state) {
      ASSERT_TRUE(parsed.has_value()) << parsed.error().message();
      EXPECT_EQ(*parsed, *row.state);
    } else {
      ASSERT_FALSE(parsed.has_value());
      EXPECT_EQ(parsed.error().message(), row.error);
    }
  }
}

}  // namespace
}  // namespace mp

/*
 * Tests the quota bookkeeping of the traffic cycle against a QuotaStore in a temporary directory.
 * It covers add_quota_usage counting WAN bytes per device and saving when a limit is first
 * exhausted, persist_quota_if_due saving a dirty state once its interval has passed, and
 * load_quota_state reading traffic_quotas.json at start-up or returning an error message. A
 * test::ManualClock fixed at kCycleMs supplies the time to every call, and the state is inspected
 * through store.lock().
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "modules/traffic/cycle/quota_usage.hpp"
#include "modules/traffic/cycle/traffic_arithmetic.hpp"
#include "modules/traffic/stores/quota_store.hpp"
#include "modules/traffic/traffic_context.hpp"
#include "modules/traffic/traffic_init.hpp"
#include "support/history_fixture.hpp"
#include "support/manual_clock.hpp"
#include "support/temp_dir.hpp"

namespace mp {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using test::write_file;

using test::history::kPhone;
// 2026-12-14 10:00:00 UTC, when the cycle runs.
constexpr std::uint64_t kCycleMs = 1'765'706'400'000;
// Passed to every roll and add, so the preset usage and the added bytes fall in the same periods.
const LocalDateTime kLocal{.year = 2026, .month = 12, .day = 14, .hour = 10, .weekday = 0};

TEST(TrafficQuotaUsage, CountsOnlyQuotaDevicesAndSavesWhenExhausted) {
  struct Row {
    const char* name;
    std::optional<TrafficQuota> quota;
    std::uint64_t used_before;  // daily and total bytes already used
    std::uint64_t wan_delta;
    std::uint64_t used_after;
    bool saved;
  };
  // saved marks a save caused by this call. 400 + 600 reaches the daily limit of 1,000 and saves.
  // 1,000 + 5 was already at the limit, so it only marks the state dirty.
  const Row rows[] = {
      {"no quota: nothing counted", std::nullopt, 0, 500, 0, false},
      {"zero delta: no usage entry", TrafficQuota{.daily_bytes = 1'000}, 0, 0, 0, false},
      {"below the limit", TrafficQuota{.daily_bytes = 1'000}, 0, 999, 999, false},
      {"exhausted by this tick: saved at once", TrafficQuota{.daily_bytes = 1'000}, 400, 600, 1'000,
       true},
      {"already exhausted: not saved again", TrafficQuota{.daily_bytes = 1'000}, 1'000, 5, 1'005,
       false},
      {"all limits 0 are never exhausted", TrafficQuota{}, 0, 1'000'000, 1'000'000, false},
      {"usage saturates", TrafficQuota{.total_bytes = kU64Max}, kU64Max - 1, 10, kU64Max, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TempDir dir;
    test::ManualClock clock(kCycleMs);
    QuotaStore store(dir.path(), kCycleMs);
    if (row.quota) {
      auto state = store.lock();
      state->limits[kPhone] = *row.quota;
      if (row.used_before != 0) {
        // Rolling first at kLocal gives the entry kLocal's keys, so the add below, made at the
        // same time, keeps the preset counts instead of zeroing them.
        TrafficQuotaUsage& usage = roll_usage_periods(*state, kPhone, kLocal, clock);
        usage.daily_bytes = usage.total_bytes = row.used_before;
      }
    }
    // The call succeeds in every row, including those where nothing is counted.
    ASSERT_TRUE(add_quota_usage(store, kPhone, row.wan_delta, kLocal, clock));
    auto state = store.lock();
    const auto usage = state->usage.find(kPhone);
    // A missing entry counts as 0, so the no-quota and zero-delta rows also show that no usage
    // entry was created.
    EXPECT_EQ(usage == state->usage.end() ? 0 : usage->second.total_bytes, row.used_after);
    EXPECT_EQ(fs::exists(dir.path() / "traffic_quotas.json"), row.saved);
    // Dirty is expected exactly when usage changed and no save followed.
    EXPECT_EQ(state->dirty, row.used_after != row.used_before && !row.saved);
  }
}

TEST(TrafficQuotaUsage, PeriodicSaveOnlyWhenDirtyAndDue) {
  struct Row {
    const char* name;
    bool dirty;
    std::uint64_t since_last_ms;
    std::uint32_t interval_s;
    bool saved;
  };
  // Due means at least interval_s * 1000 ms since the last persist. 599,999 is one short of 600 s,
  // 600,000 meets it, and an interval of 0 counts as one second, so 1,000 ms is due.
  const Row rows[] = {
      {"clean", false, 700'000, 600, false},
      {"dirty, interval not over", true, 599'999, 600, false},
      {"dirty, interval over", true, 600'000, 600, true},
      {"interval 0 counts as one second", true, 1'000, 0, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TempDir dir;
    test::ManualClock clock(kCycleMs);
    // The second constructor argument is the last-persist time, which sets how long ago the last
    // save was.
    QuotaStore store(dir.path(), kCycleMs - row.since_last_ms);
    store.lock()->dirty = row.dirty;
    // The call succeeds whether or not it saves; only the file on disk tells which happened.
    ASSERT_TRUE(persist_quota_if_due(store, kCycleMs, row.interval_s, clock));
    EXPECT_EQ(fs::exists(dir.path() / "traffic_quotas.json"), row.saved);
  }
}

TEST(TrafficQuotaState, LoadsOrStopsStartUp) {
  struct Row {
    const char* name;
    std::optional<std::string> file;
    std::optional<std::string> error;  // with "{path}" for the file's path
    std::size_t quotas;
    const char* link_to = nullptr;  // the file is a symbolic link to this name instead
  };
  // A parse error, an unsupported schema version or a bad MAC makes the load fail with a message
  // naming the fault. A missing entries key loads no quotas.
  const Row rows[] = {
      {"no file", std::nullopt, std::nullopt, 0},
      // A file that cannot be examined leaves the store as it is, like a missing one.
      {"a dangling symbolic link", std::nullopt, std::nullopt, 0, "gone.json"},
      {"a symbolic link to itself", std::nullopt, std::nullopt, 0, "traffic_quotas.json"},
      {"no entries key", R"({"schema_version": 1})", std::nullopt, 0},
      {"one entry, later entry of the same MAC wins",
       R"({"schema_version":1,"entries":[)"
       R"({"mac":"02:00:00:00:00:01","quota":{"hourly_bytes":1,"daily_bytes":2,"weekly_bytes":3,)"
       R"("monthly_bytes":4,"total_bytes":5}},)"
       R"({"mac":"02:00:00:00:00:01","quota":{"hourly_bytes":0,"daily_bytes":9,"weekly_bytes":0,)"
       R"("monthly_bytes":0,"total_bytes":0}}]})",
       std::nullopt, 1},
      {"empty file", "", "failed to parse {path}", 0},
      {"schema version 2", R"({"schema_version": 2, "entries": []})",
       "unsupported traffic quota schema version 2 in {path}", 0},
      {"bad MAC",
       R"({"schema_version":1,"entries":[{"mac":"02-00","quota":{"hourly_bytes":1,)"
       R"("daily_bytes":2,"weekly_bytes":3,"monthly_bytes":4,"total_bytes":5}}]})",
       "invalid quota MAC 02-00", 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TempDir dir;
    const fs::path path = dir.path() / "traffic_quotas.json";
    if (row.file) write_file(path, *row.file);
    if (row.link_to) fs::create_symlink(row.link_to, path);
    test::ManualClock clock(kCycleMs);
    TrafficContext context;
    // Starts with last-persist time 0, which the check below expects replaced by the clock's
    // kCycleMs only when a file was read.
    context.quota_store = std::make_shared<QuotaStore>(dir.path(), 0);
    auto loaded = load_quota_state(context, clock);
    if (row.error) {
      ASSERT_FALSE(loaded);
      std::string expected = *row.error;
      if (auto at = expected.find("{path}"); at != std::string::npos) {
        // 6 is the length of "{path}".
        expected.replace(at, 6, path.string());
      }
      EXPECT_EQ(loaded.error().message(), expected);
      continue;
    }
    ASSERT_TRUE(loaded) << loaded.error().message();
    auto state = context.quota_store->lock();
    EXPECT_EQ(state->limits.size(), row.quotas);
    if (row.quotas == 1) {
      // Both entries have the same MAC, and the second one's daily limit of 9 is the one kept.
      EXPECT_EQ(state->limits.at(kPhone).daily_bytes, 9u);
    }
    // A loaded state counts as just persisted and not dirty.
    EXPECT_EQ(state->last_persist_ms, row.file ? kCycleMs : 0);
    EXPECT_FALSE(state->dirty);
  }
}

}  // namespace
}  // namespace mp

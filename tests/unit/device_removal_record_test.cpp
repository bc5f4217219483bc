// The record of the device removals that the checkpoint on disk does not know of yet: a removed
// device's hour stays out of every start until the next checkpoint, which is written without it;
// the device's next life is never taken for the removed one; and what the record cannot say is
// passed over with a warning, never guessed at.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "modules/traffic/files/accumulator_file.hpp"
#include "modules/traffic/files/history_load.hpp"
#include "modules/traffic/stores/long_term_store.hpp"
#include "support/history_dir.hpp"
#include "support/history_fixture.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace mp::device_removal_record_test {
namespace {

namespace fs = std::filesystem;
using test::history::hour_in_progress;
using test::history::kNow;
using test::history::kPhone;
using test::history::kTen;
using test::history::kTv;

constexpr const char* kRecordName = "removed_devices.txt";
constexpr const char* kRecordHeader = "# mac checkpoint_saved_at_ms checkpoint_bytes\n";

struct History : test::history::HistoryDir {
  History() {
    hour(kPhone, hour_in_progress(kTen + 1'000, 50));
    hour(kTv, hour_in_progress(kTen + 2'000, 9));
  }

  void hour(const MacAddress& mac, DeviceStatsAccumulator acc) {
    std::lock_guard lock(store.accumulators.mutex);
    store.accumulators.value[mac] = std::move(acc);
  }
  fs::path checkpoint() const { return dir / kAccumulatorFileName; }
  fs::path record() const { return dir / kRecordName; }

  // The line a removal of `mac` writes over the checkpoint on disk now.
  std::string line_of(const MacAddress& mac) const {
    return fmt::format("{} {} {}\n", mac_to_hex(mac), kNow, fs::file_size(checkpoint()));
  }

  // What a start on the directory as it stands restores (a kill -9 at this point): per device,
  // the start of its hour in progress.
  std::map<MacAddress, std::uint64_t> restored() const {
    LongTermStore restarted = test::history::store_over(dir, clock);
    load_accumulators(restarted);
    std::map<MacAddress, std::uint64_t> starts;
    for (const auto& [mac, acc] : restarted.accumulators.copy()) starts[mac] = acc.ts_start_ms;
    return starts;
  }
};

bool any_line_has(const test::LogCapture& logs, std::string_view text) {
  const auto lines = logs.lines();
  return std::any_of(lines.begin(), lines.end(),
                     [&](const std::string& line) { return line.find(text) != std::string::npos; });
}

TEST(DeviceRemovalRecord, KeepsTheHourOutOfEveryStartUntilTheNextCheckpoint) {
  History h;
  ASSERT_TRUE(save_accumulators(h.store).has_value());
  const auto checkpoint = test::read_file(h.checkpoint());
  const auto phone_line = h.line_of(kPhone);

  ASSERT_TRUE(remove_long_term_device(h.store, kPhone).has_value());
  EXPECT_EQ(test::read_file(h.checkpoint()), checkpoint) << "the checkpoint is not rewritten";
  EXPECT_EQ(test::read_file(h.record()), kRecordHeader + phone_line);
  {
    test::LogCapture logs;
    EXPECT_EQ(h.restored(), (std::map<MacAddress, std::uint64_t>{{kTv, kTen + 2'000}}));
    EXPECT_TRUE(any_line_has(logs,
                             "[INFO  marrowtide_pellmoray::storage::traffic] Dropping accumulator "
                             "of 020000000001: the device was removed after this checkpoint"));
  }
  EXPECT_EQ(h.restored().size(), 1u) << "a second start, before any checkpoint, alike";

  ASSERT_TRUE(remove_long_term_device(h.store, kTv).has_value());
  EXPECT_EQ(test::read_file(h.record()), kRecordHeader + phone_line + h.line_of(kTv));
  EXPECT_TRUE(h.restored().empty());

  // The phone comes back, and its next hour begins: the next checkpoint holds that one only,
  // and the record has nothing left to say.
  h.clock->advance(1'000);
  h.hour(kPhone, new_device_stats_accumulator(kNow + 1'000));
  ASSERT_TRUE(save_accumulators(h.store).has_value());
  EXPECT_FALSE(fs::exists(h.record()));
  EXPECT_EQ(h.restored(), (std::map<MacAddress, std::uint64_t>{{kPhone, kNow + 1'000}}));
}

// A crash between the next checkpoint's replacement and the record's removal leaves both on
// disk: the record's lines name the older checkpoint, and the device's next hour stays.
TEST(DeviceRemovalRecord, IsNotAppliedToACheckpointWrittenAfterIt) {
  struct Row {
    const char* name;
    std::int64_t later_ms;  // when the next checkpoint is written
  };
  const Row rows[] = {{"a second later", 1'000}, {"within the same millisecond", 0}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    History h;
    ASSERT_TRUE(save_accumulators(h.store).has_value());
    ASSERT_TRUE(remove_long_term_device(h.store, kPhone).has_value());
    const auto record = test::read_file(h.record());

    h.clock->advance(row.later_ms);
    h.hour(kPhone, new_device_stats_accumulator(kNow + 500));
    ASSERT_TRUE(save_accumulators(h.store).has_value());
    test::write_file(h.record(), record);
    EXPECT_EQ(h.restored(),
              (std::map<MacAddress, std::uint64_t>{{kPhone, kNow + 500}, {kTv, kTen + 2'000}}));
  }
}

TEST(DeviceRemovalRecord, WhatItCannotSayIsPassedOverWithAWarning) {
  struct Row {
    const char* name;
    // The record's text; "{phone}" and "{tv}" stand for the lines of their removals.
    std::string text;
    std::vector<MacAddress> restored;
    std::string warned;  // "" for no warning
  };
  const std::string unreadable =
      "[WARN  marrowtide_pellmoray::storage::traffic] Passed over {} unreadable line(s) of the "
      "device removal record ";
  const Row rows[] = {
      {"lines that are no removal among good ones",
       "{phone}not a removal\n0200000000zz 1 2\n020000000002 1765708200000\n# a comment\n",
       {kTv},
       fmt::format(fmt::runtime(unreadable), 3)},
      {"a line that names another checkpoint",
       "020000000001 1765708200000 17\n020000000001 - 1\n",
       {kPhone, kTv},
       ""},
      {"an append that a crash cut short", "{tv}020000000001 17657", {kPhone}, ""},
      {"nothing but its first line", kRecordHeader, {kPhone, kTv}, ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    History h;
    ASSERT_TRUE(save_accumulators(h.store).has_value());
    test::write_file(h.record(),
                     fmt::format(fmt::runtime(row.text), fmt::arg("phone", h.line_of(kPhone)),
                                 fmt::arg("tv", h.line_of(kTv))));
    test::LogCapture logs;
    std::vector<MacAddress> restored;
    for (const auto& [mac, start] : h.restored()) restored.push_back(mac);
    EXPECT_EQ(restored, row.restored);
    if (!row.warned.empty()) {
      EXPECT_TRUE(any_line_has(logs, row.warned)) << row.warned;
    } else {
      EXPECT_FALSE(any_line_has(logs, "WARN"));
    }
  }

  // One that cannot be read at all: every hour of the checkpoint is restored, with a warning.
  History h;
  ASSERT_TRUE(save_accumulators(h.store).has_value());
  fs::create_directories(h.record() / "occupied");
  test::LogCapture logs;
  EXPECT_EQ(h.restored().size(), 2u);
  EXPECT_TRUE(any_line_has(logs,
                           "[WARN  marrowtide_pellmoray::storage::traffic] Cannot read the device "
                           "removal record " +
                               h.record().string() + ": "));
}

// No checkpoint on disk: nothing can bring the hour back, and nothing is written.
TEST(DeviceRemovalRecord, ARemovalWritesWhatAStartNeedsAndNoMore) {
  History h;
  ASSERT_TRUE(remove_long_term_device(h.store, kPhone).has_value());
  EXPECT_FALSE(fs::exists(h.record()));
  EXPECT_FALSE(fs::exists(h.checkpoint()));
}

// An append that a crash cut short belongs to a removal that never replied: the TV's hour must
// stay. The next removal cuts those bytes away before its own line, never completing them into a
// line that a start would apply.
TEST(DeviceRemovalRecord, AnAppendAfterOneACrashCutShortLeavesNothingOfIt) {
  struct Row {
    const char* name;
    std::string whole;  // the whole lines before the torn one; "{tv}": the TV's line
    std::string torn;   // "{tv}": the TV's line without its end
    bool tv_hour_stays;
  };
  const std::string header = kRecordHeader;
  const Row rows[] = {
      {"a line that lacks only its end", header, "{tv}", true},
      {"a line cut in its middle", header, "020000000002 17657", true},
      {"a torn line after a whole one", header + "{tv}", "0200000000", false},
      {"nothing but a torn first line", "", header.substr(0, 19), true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    History h;
    ASSERT_TRUE(save_accumulators(h.store).has_value());
    const auto tv_line = h.line_of(kTv);
    const auto fill = [&](const std::string& text, std::string_view tv) {
      return fmt::format(fmt::runtime(text), fmt::arg("tv", tv));
    };
    test::write_file(h.record(),
                     fill(row.whole, tv_line) +
                         fill(row.torn, std::string_view(tv_line).substr(0, tv_line.size() - 1)));
    const auto phone_line = h.line_of(kPhone);

    ASSERT_TRUE(remove_long_term_device(h.store, kPhone).has_value());
    const auto kept = row.whole.empty() ? header : fill(row.whole, tv_line);
    EXPECT_EQ(test::read_file(h.record()), kept + phone_line);
    test::LogCapture logs;
    std::map<MacAddress, std::uint64_t> expected;
    if (row.tv_hour_stays) expected[kTv] = kTen + 2'000;
    EXPECT_EQ(h.restored(), expected);
    EXPECT_FALSE(any_line_has(logs, "WARN")) << "no line is left unreadable";
  }
}

}  // namespace
}  // namespace mp::device_removal_record_test

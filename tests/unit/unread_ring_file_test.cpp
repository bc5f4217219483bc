// A ring file that start-up could not open for a cause that may pass (here: no descriptor left)
// is neither moved aside nor written over: it stays in place and is read again before its
// device's first hour is written to it. Only a file that still cannot be read then is moved
// aside, byte for byte, and the device's new hours go to a new file.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "device/device_manager.hpp"
#include "device/hostname_bindings.hpp"
#include "modules/traffic/files/history_load.hpp"
#include "modules/traffic/files/ring_file.hpp"
#include "modules/traffic/files/ring_migration.hpp"
#include "modules/traffic/files/unread_ring_files.hpp"
#include "modules/traffic/history_restore.hpp"
#include "modules/traffic/stores/long_term_store.hpp"
#include "support/descriptor_exhaustion.hpp"
#include "support/history_dir.hpp"
#include "support/history_fixture.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace mp::unread_ring_file_test {
namespace {

namespace fs = std::filesystem;
using test::history::HistoryDir;
using test::history::hour_ending;
using test::history::hours_up_to_ten;
using test::history::kHour;
using test::history::kNow;
using test::history::kPhone;
using test::history::kTen;
using test::history::ring_hours;
using test::history::store_over;

constexpr int kStoredHours = 24;

// The file's bytes, or a mark that it is missing.
std::string bytes_of(const fs::path& path) {
  return fs::exists(path) ? test::read_file(path) : "<no such file>";
}

bool contains_line(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// The start-up load with no descriptor to spare but the directory listing's own.
Result<std::vector<RingRestoreEntry>> load_out_of_descriptors(LongTermStore& store) {
  test::DescriptorExhaustion exhaustion;
  EXPECT_TRUE(exhaustion.exhausted());
  exhaustion.spare_one();
  return load_long_term_rings(store);
}

TEST(UnreadRingFile, StaysInPlaceAndIsReadAgainBeforeItsDeviceWritesAnHour) {
  enum class Next { slot_write, flush_only };
  struct Row {
    const char* name;
    Next next;                  // how the device's first hour of this run reaches its file
    bool still_out_then;        // no descriptor left at that write either
    std::size_t hours_on_disk;  // in the device's ring file after the stop's flush
  };
  const Row rows[] = {
      {"read again by the hour's slot write", Next::slot_write, false, kStoredHours + 1},
      {"read again by a flush before any slot write", Next::flush_only, false, kStoredHours + 1},
      {"still unreadable at the hour's slot write: moved aside then", Next::slot_write, true, 1},
  };
  const std::string bytes = encode_ring_file(kLongTermCapacity, hours_up_to_ten(kStoredHours));
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    HistoryDir history;
    const fs::path& dir = history.dir;
    LongTermStore& store = history.store;
    const fs::path path = ring_file_path(dir, kPhone);
    test::write_file(path, bytes);

    test::LogCapture log;
    const auto entries = load_out_of_descriptors(store);
    ASSERT_TRUE(entries.has_value()) << entries.error().message();
    EXPECT_TRUE(entries->empty());
    EXPECT_EQ(ring_hours(store, kPhone), 0u) << "not loaded";
    EXPECT_EQ(test::list_directory(dir), std::vector<std::string>{path.filename().string()})
        << "left in place";
    EXPECT_TRUE(bytes_of(path) == bytes) << "its bytes unchanged";
    EXPECT_TRUE(contains_line(
        log.lines(), "[WARN  marrowtide_pellmoray::storage::traffic] Cannot read ring file " +
                         path.string() +
                         ": open: Too many open files (os error 24); it stays in place and is "
                         "read again before the device's next hour is written to it"));

    const ClosedHour hour = place_closed_hour(store, kPhone, hour_ending(kTen + kHour, 7));
    if (row.next == Next::slot_write) {
      if (row.still_out_then) {
        test::DescriptorExhaustion exhaustion;
        EXPECT_FALSE(persist_closed_hours(store, {hour}).has_value());
      } else {
        EXPECT_TRUE(persist_closed_hours(store, {hour}).has_value());
      }
    }
    EXPECT_TRUE(flush_traffic_storage(store).has_value());

    const auto lines = log.lines();
    EXPECT_EQ(ring_hours(store, kPhone), row.hours_on_disk);
    EXPECT_TRUE(bytes_of(path) ==
                encode_ring_file(kLongTermCapacity, store.rings.copy()[kPhone].slots))
        << "the file is the whole ring";
    const std::string aside = path.string() + ".unreadable-" + std::to_string(kNow);
    if (row.still_out_then) {
      EXPECT_TRUE(bytes_of(aside) == bytes) << "kept exactly as it was";
      EXPECT_TRUE(contains_line(
          lines, "[WARN  marrowtide_pellmoray::storage::traffic] Cannot read ring file " +
                     path.string() +
                     ": open: Too many open files (os error 24); moved it aside to " + aside +
                     ", and the device's next hours go to a new ring file"));
    } else {
      EXPECT_EQ(test::list_directory(dir), std::vector<std::string>{path.filename().string()});
      EXPECT_TRUE(contains_line(
          lines, "[INFO  marrowtide_pellmoray::storage::traffic] Read ring file " + path.string() +
                     " again: its 24 hourly records are back in the device's "
                     "history"));
    }

    LongTermStore next = store_over(dir);
    ASSERT_TRUE(load_long_term_rings(next).has_value());
    EXPECT_EQ(ring_hours(next, kPhone), row.hours_on_disk) << "the next start finds them all";
  }
}

// A symbolic link in the ring file's place is never opened (its target may be anyone's file):
// it cannot be read, but neither is it a malformed ring file. It stays until the device's first
// hour is written, is still unreadable then, and is moved aside itself, its target untouched.
TEST(UnreadRingFile, ALinkInItsPlaceIsMovedAsideAtTheFirstWriteAndNeverFollowed) {
  HistoryDir history;
  LongTermStore& store = history.store;
  const fs::path target = history.data.path() / "elsewhere.ring";
  const std::string bytes = encode_ring_file(kLongTermCapacity, hours_up_to_ten(kStoredHours));
  test::write_file(target, bytes);
  const fs::path path = ring_file_path(history.dir, kPhone);
  fs::create_symlink(target, path);

  test::LogCapture log;
  ASSERT_TRUE(load_long_term_rings(store).has_value());
  EXPECT_EQ(ring_hours(store, kPhone), 0u);
  EXPECT_TRUE(fs::is_symlink(path)) << "left in place";
  const std::string cause =
      "Cannot read ring file " + path.string() + ": open: a symbolic link, not followed";
  EXPECT_TRUE(contains_line(log.lines(),
                            "[WARN  marrowtide_pellmoray::storage::traffic] " + cause +
                                "; it stays in place and is read again before the device's next "
                                "hour is written to it"));

  EXPECT_TRUE(
      persist_closed_hours(store, {place_closed_hour(store, kPhone, hour_ending(kTen + kHour, 7))})
          .has_value());
  const fs::path aside = path.string() + ".unreadable-" + std::to_string(kNow);
  EXPECT_TRUE(fs::is_symlink(aside)) << "the link itself is moved";
  EXPECT_FALSE(fs::is_symlink(path));
  EXPECT_TRUE(bytes_of(target) == bytes) << "its target is untouched";
  EXPECT_TRUE(bytes_of(path) ==
              encode_ring_file(kLongTermCapacity, store.rings.copy()[kPhone].slots));
  EXPECT_EQ(ring_hours(store, kPhone), 1u);
  EXPECT_TRUE(contains_line(log.lines(), "[WARN  marrowtide_pellmoray::storage::traffic] " + cause +
                                             "; moved it aside to " + aside.string() +
                                             ", and the device's next hours go to a new ring "
                                             "file"));
}

// Start-up converts a version-4 copy found under another name (the MAC in capitals) into the
// device's own file. When it could not read that own file, the conversion is a write of the
// device's ring file like any other: the file is read first, and its hours are not written over.
TEST(UnreadRingFile, TheConversionOfAVersionFourCopyDoesNotWriteOverIt) {
  constexpr MacAddress kTablet{0xaa, 0xbb, 0xcc, 0x00, 0x00, 0x01};
  HistoryDir history;
  const fs::path& dir = history.dir;
  LongTermStore& store = history.store;
  const fs::path own = ring_file_path(dir, kTablet);
  const fs::path copy = dir / "AABBCC000001.ring";
  test::write_file(own, encode_ring_file(kLongTermCapacity, hours_up_to_ten(kStoredHours)));
  test::write_file(copy, "ZHT1 version 4");
  // What the scan left when the copy could be read and the own file could not (no descriptor).
  const std::uint64_t older_end = kTen - 100 * kHour;
  LongTermRing legacy;
  legacy.capacity = kLongTermCapacity;
  legacy.dirty = true;
  legacy.slots = {{ring_slot_key(older_end, kLongTermCapacity), hour_ending(older_end, 5)}};
  {
    std::lock_guard lock(store.rings.mutex);
    store.rings.value[kTablet] = legacy;
  }
  leave_ring_file_unread(
      store, kTablet, own,
      Error("Cannot read ring file", {"open: Too many open files (os error 24)"}));

  migrate_ring_files_v4(store, {{kTablet, legacy, copy}});

  EXPECT_EQ(ring_hours(store, kTablet), kStoredHours + 1u);
  EXPECT_TRUE(bytes_of(own) ==
              encode_ring_file(kLongTermCapacity, store.rings.copy()[kTablet].slots))
      << "the own file's hours were written over";
  EXPECT_FALSE(fs::exists(copy)) << "converted once";
  // The rest of start-up counts every hour once in the device's totals.
  auto manager =
      new_device_manager("lan0", InterfaceInfo{}, {}, std::make_shared<HostnameBindings>(), false);
  manager->devices.value[kTablet].mac = kTablet;
  restore_device_baselines(*manager, store);
  std::uint64_t stored = 5;
  for (const auto& [key, record] : hours_up_to_ten(kStoredHours)) stored += record.wan_rx_bytes;
  EXPECT_EQ(manager->devices.value[kTablet].bytes.wan_rx, stored);
  EXPECT_TRUE(store.absent_baselines.copy().empty());
  LongTermStore next = store_over(dir);
  ASSERT_TRUE(load_long_term_rings(next).has_value());
  EXPECT_EQ(ring_hours(next, kTablet), kStoredHours + 1u) << "the next start finds them all";
}

}  // namespace
}  // namespace mp::unread_ring_file_test

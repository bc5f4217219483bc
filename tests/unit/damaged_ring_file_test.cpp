// A ring file damaged before start-up, followed through the start-up load, an hour close, the
// stop's flush and the next start: no whole hour it held is lost, and a file that could not be
// read is kept byte for byte under another name while the device's new hours go to a new file.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "modules/traffic/files/history_load.hpp"
#include "modules/traffic/files/ring_file.hpp"
#include "modules/traffic/stores/long_term_store.hpp"
#include "support/history_dir.hpp"
#include "support/history_fixture.hpp"
#include "support/temp_dir.hpp"

namespace mp {
namespace {

namespace fs = std::filesystem;
using test::history::hour_ending;
using test::history::kHour;
using test::history::kPhone;
using test::history::kTen;

constexpr int kTornRingHours = 99;

// One run of the daemon's long-term store over `dir`: start-up load, then the stop's flush.
struct RingRun {
  LongTermStore store;
  explicit RingRun(const fs::path& dir) : store(test::history::store_over(dir)) {
    EXPECT_TRUE(load_long_term_rings(store).has_value());
  }
  std::size_t hours() const { return test::history::ring_hours(store, kPhone); }
  // The hour after kTen closes, as the traffic cycle closes it.
  void close_next_hour() {
    (void)persist_closed_hours(store,
                               {place_closed_hour(store, kPhone, hour_ending(kTen + kHour, 7))});
  }
};

TEST(DamagedRingFile, KeepsEveryWholeHourThroughRestartHourCloseAndFlush) {
  const std::string whole =
      encode_ring_file(kLongTermCapacity, test::history::hours_up_to_ten(kTornRingHours));
  struct Row {
    const char* name;
    std::string bytes;
    std::size_t loaded;         // hours in memory after the first start
    bool moved_aside;           // whether the first start moved the file aside
    std::size_t after_restart;  // hours the next start finds
  };
  const Row rows[] = {
      {"last hour torn", whole.substr(0, whole.size() - 100), kTornRingHours - 1, false,
       kTornRingHours},
      {"cut on an hour's boundary", whole.substr(0, whole.size() - kRingEntrySize * 3),
       kTornRingHours - 3, false, kTornRingHours - 2},
      {"unknown version", "ZHT1" + std::string(1, '\x07') + whole.substr(5), 0, true, 1},
      {"damaged magic", "ZHT?" + whole.substr(4), 0, true, 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    test::TempDir data;
    const fs::path dir = data.path() / "longterm";
    fs::create_directories(dir);
    const fs::path path = ring_file_path(dir, kPhone);
    test::write_file(path, row.bytes);
    {
      RingRun first(dir);
      EXPECT_EQ(first.hours(), row.loaded);
      first.close_next_hour();
      EXPECT_EQ(first.hours(), row.loaded + 1);
      EXPECT_TRUE(flush_traffic_storage(first.store).has_value());
    }
    std::vector<fs::path> aside;
    for (const auto& entry : fs::directory_iterator(dir)) {
      if (entry.path() != path) aside.push_back(entry.path());
    }
    if (row.moved_aside) {
      ASSERT_EQ(aside.size(), 1u);
      EXPECT_EQ(aside[0].filename().string().rfind(path.filename().string() + ".unreadable-", 0),
                0u)
          << aside[0];
      EXPECT_EQ(test::read_file(aside[0]), row.bytes) << "kept exactly as it was";
    } else {
      EXPECT_TRUE(aside.empty());
    }
    RingRun next(dir);
    EXPECT_EQ(next.hours(), row.after_restart) << "the whole hours before the cut and the new one";
    RingRun again(dir);
    EXPECT_EQ(again.hours(), row.after_restart) << "a file put aside is never loaded again";
  }
}

}  // namespace
}  // namespace mp

/*
 * Tests the start-up load of traffic history from a store's directory. load_long_term_rings reads
 * each device's ring file into the store, moves aside files it cannot read, and converts version-4
 * files. load_accumulators then restores the saved hours in progress from accumulator.json,
 * deciding by the file's age and by each ring's newest hour whether to resume an hour, drop it, or
 * close it into its ring. compute_device_baselines sums the rings and the hours in progress into
 * per-device totals. Every test loads the rings before the accumulators, because the accumulator
 * decisions are checked against the rings already in the store.
 */
#include "modules/traffic/files/history_load.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "modules/traffic/device_baseline.hpp"
#include "modules/traffic/files/accumulator_file.hpp"
#include "modules/traffic/files/ring_file.hpp"
#include "modules/traffic/stores/device_stats.hpp"
#include "modules/traffic/stores/long_term_store.hpp"
#include "support/history_dir.hpp"
#include "support/history_fixture.hpp"
#include "support/log_capture.hpp"
#include "support/manual_clock.hpp"
#include "support/temp_dir.hpp"

namespace mp {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using test::write_file;
using test::history::hour_ending;
using test::history::hour_in_progress;
using test::history::kHour;
using test::history::kNow;
using test::history::kPhone;
using test::history::kTen;
using test::history::kTv;
using namespace std::string_literals;

// Places each record in the slot that ring_slot_key gives for its end time at the full long-term
// capacity, then encodes the file. Two records with the same key keep only the later one in the
// list.
std::string ring_bytes(const std::vector<HourlyRecord>& records) {
  std::map<std::uint64_t, HourlyRecord> slots;
  for (const auto& r : records) slots[ring_slot_key(r.ts_end_ms, kLongTermCapacity)] = r;
  return encode_ring_file(kLongTermCapacity, slots);
}

std::string accumulator_bytes(std::uint64_t saved_at,
                              std::vector<std::pair<std::string, DeviceStatsAccumulator>> pairs) {
  return encode_accumulator_snapshot({.saved_at_ms = saved_at, .accumulators = std::move(pairs)});
}

// A history directory with a store over it, plus helpers that write a file into it and take copies
// of the store's rings and accumulators.
struct History : test::history::HistoryDir {
  void put(const std::string& name, const std::string& bytes) { write_file(dir / name, bytes); }
  LongTermRingMap rings() { return store.rings.copy(); }
  AccumulatorMap accumulators() { return store.accumulators.copy(); }
};

bool contains_line(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// ring_file_mac accepts only a name of exactly twelve hex digits, in either case, followed by the
// lower-case ".ring". A missing or upper-case extension, an extra suffix, eleven digits or a
// non-hex character all yield no address.
TEST(RingFileName, OnlyTwelveHexDigitsWithTheLowerCaseRingExtension) {
  struct Row {
    const char* name;
    bool loaded;
  };
  const Row rows[] = {
      {"020000000001.ring", true},      {"0A0B0C0D0E0F.ring", true},  {"020000000001.RING", false},
      {"020000000001.ring.bak", false}, {"not-a-mac.ring", false},    {".ring", false},
      {"02000000001.ring", false},      {"0200000000é1.ring", false}, {"020000000001", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(ring_file_mac(row.name).has_value(), row.loaded);
  }
}

TEST(LoadLongTermRings, LoadsGoodFilesAndPassesOverTheRest) {
  History h;
  h.put("020000000001.ring",
        ring_bytes({hour_ending(kTen - kHour, 100, 0x0a000005), hour_ending(kTen, 200, 0)}));
  // An upper-case extension is not a ring file name, so this file is not loaded.
  h.put("020000000002.RING", ring_bytes({hour_ending(kTen, 999)}));
  h.put("020000000003.ring", "");                                 // empty: no header
  h.put("020000000004.ring", "ZHT1\x09\0\0\0\0\0\0\0\0\0\0\0"s);  // another version
  // Cutting 10 bytes off the end tears the second record; the load keeps the whole first one.
  std::string cut = ring_bytes({hour_ending(kTen - kHour, 6, 0x0a000007), hour_ending(kTen, 7)});
  cut.resize(cut.size() - 10);
  h.put("020000000005.ring", cut);  // the last record torn: the first one is kept
  // A directory under a ring file's name is passed over, and the load still succeeds.
  fs::create_directories(h.dir / "020000000006.ring");  // not a regular file

  test::LogCapture log;
  auto entries = load_long_term_rings(h.store);
  ASSERT_TRUE(entries) << entries.error().message();
  // Sorted by address, so that the order of the directory listing does not matter.
  std::sort(entries->begin(), entries->end(),
            [](const auto& a, const auto& b) { return a.mac < b.mac; });
  const MacAddress cut_mac{0x02, 0, 0, 0, 0, 0x05};
  // Only the phone and the device of the torn file load. The empty file, the file of another
  // version and the directory yield no entry.
  ASSERT_EQ(entries->size(), 2u);
  EXPECT_EQ((*entries)[0], (RingRestoreEntry{kPhone, Ipv4Address{10, 0, 0, 5}}))
      << "the newest record has no address: the one remembered before it stays";
  EXPECT_EQ((*entries)[1], (RingRestoreEntry{cut_mac, Ipv4Address{10, 0, 0, 7}}));

  const auto rings = h.rings();
  ASSERT_EQ(rings.size(), 2u);
  EXPECT_EQ(rings.at(kPhone).slots.size(), 2u);
  EXPECT_EQ(rings.at(kPhone).capacity, kLongTermCapacity);
  // A ring just read from its file is not marked dirty.
  EXPECT_FALSE(rings.at(kPhone).dirty);
  ASSERT_EQ(rings.at(cut_mac).slots.size(), 1u);
  EXPECT_EQ(rings.at(cut_mac).slots.begin()->second, hour_ending(kTen - kHour, 6, 0x0a000007));

  const auto path = [&](const char* name) { return (h.dir / name).string(); };
  const auto lines = log.lines();
  EXPECT_TRUE(contains_line(
      lines, "[WARN  marrowtide_pellmoray::storage::traffic] Ring file " +
                 path("020000000005.ring") +
                 " is cut short: kept the 1 whole hourly records before the cut, dropped 1 of "
                 "the 2 it announces (254 bytes of a partial record)"));
  // A file that cannot be read keeps its bytes under a name that start-up does not load; the
  // device's next hours go to a new file.
  const struct {
    const char* name;
    const char* cause;
    std::string bytes;
  } unreadable[] = {
      {"020000000003.ring", "failed to fill whole buffer", ""},
      {"020000000004.ring", "unknown ring file version 9", "ZHT1\x09\0\0\0\0\0\0\0\0\0\0\0"s}};
  for (const auto& file : unreadable) {
    SCOPED_TRACE(file.name);
    // The aside name is the file's path plus ".unreadable-" and the clock's time in ms.
    // ring_file_mac rejects that name, so a later start never loads it.
    const std::string aside = path(file.name) + ".unreadable-" + std::to_string(kNow);
    EXPECT_TRUE(contains_line(lines,
                              "[WARN  marrowtide_pellmoray::storage::traffic] Cannot read "
                              "ring file " +
                                  path(file.name) + ": " + file.cause + "; moved it aside to " +
                                  aside + ", and the device's next hours go to a new ring file"));
    EXPECT_FALSE(fs::exists(h.dir / file.name));
    ASSERT_TRUE(fs::exists(aside));
    EXPECT_EQ(test::read_file(aside), file.bytes);
    EXPECT_FALSE(ring_file_mac(fs::path(aside).filename()).has_value()) << "never loaded";
  }
  EXPECT_TRUE(h.store.kept_ring_files.copy().empty()) << "the new files are written";
}

TEST(LoadLongTermRings, AMissingDirectoryHoldsNoRings) {
  TempDir data;
  // A store over a directory that does not exist loads no rings and does not fail.
  LongTermStore store(data.path() / "nowhere", kLongTermCapacity, 600);
  auto entries = load_long_term_rings(store);
  ASSERT_TRUE(entries);
  EXPECT_TRUE(entries->empty());
}

// A version-4 file as an older daemon wrote it: `capacity` slots of 256 bytes after the
// 12-byte header, slot i holding the record of key i.
std::string version_four_ring(std::uint32_t capacity,
                              const std::map<std::uint64_t, HourlyRecord>& slots) {
  // The header is this 8-byte prefix followed by the capacity, least significant byte first, which
  // makes 12 bytes.
  std::string out("ZHT1\x04\0\0\0", 8);
  for (int shift = 0; shift < 32; shift += 8) out += static_cast<char>(capacity >> shift);
  // Records are copied raw from memory, so the struct must be exactly one slot in size.
  static_assert(sizeof(HourlyRecord) == kRingRecordSize);
  for (std::uint64_t i = 0; i < capacity; ++i) {
    const auto it = slots.find(i);
    // An empty slot is a full slot of zero bytes.
    if (it == slots.end()) {
      out += std::string(kRingRecordSize, '\0');
    } else {
      out.append(reinterpret_cast<const char*>(&it->second), sizeof(HourlyRecord));
    }
  }
  return out;
}

// A version-4 file under an upper-case name is converted once: from then on the version-5 file
// under the device's own name holds the ring, and neither it nor an hour added to it later is
// replaced by the old file's contents at a later start. Beside a version-5 file of the same
// device, the version-4 file is an older copy: it is put aside, never converted over it.
TEST(LoadLongTermRings, AnUpperCaseVersionFourFileIsMigratedOnce) {
  constexpr MacAddress kTablet{0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f};
  constexpr std::uint32_t kSlots = 3;
  // With three slots the hour ending at kTen has key 1, the one before it 0, the one before 2.
  const HourlyRecord oldest = hour_ending(kTen - 2 * kHour, 20);
  const HourlyRecord older = hour_ending(kTen - kHour, 10);
  const HourlyRecord newest = hour_ending(kTen, 30);
  // converted is what the version-4 file holds: the two older hours. all adds the newest hour in
  // key 1, as an hour closed after the conversion, or the newer file placed beside it, would hold
  // it.
  const std::map<std::uint64_t, HourlyRecord> converted{{0, older}, {2, oldest}};
  const std::map<std::uint64_t, HourlyRecord> all{{0, older}, {1, newest}, {2, oldest}};
  const std::string legacy = version_four_ring(kSlots, converted);
  // A fixed clock, so the ".superseded-" name checked at the end is built from kNow.
  const auto clock = std::make_shared<test::ManualClock>(static_cast<std::int64_t>(kNow));
  struct Row {
    const char* name;
    bool newer_file_beside;
  };
  const Row rows[] = {{"alone, and an hour closes after its conversion", false},
                      {"beside a newer version-5 file", true}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    History h;
    const fs::path upper = h.dir / "0A0B0C0D0E0F.ring";
    const fs::path own = ring_file_path(h.dir, kTablet);
    write_file(upper, legacy);
    if (row.newer_file_beside) write_file(own, encode_ring_file(kSlots, all));
    // Three starts run over the same directory. The first converts the upper-case file or sets it
    // aside, and every later start must find that file gone and load only the version-5 file.
    for (const int start : {1, 2, 3}) {
      SCOPED_TRACE(start);
      LongTermStore store = test::history::store_over(h.dir, clock);
      const auto entries = load_long_term_rings(store);
      ASSERT_TRUE(entries);
      EXPECT_EQ(entries->size(), 1u);
      // On the first start with the upper-case file alone, the ring holds only the converted
      // hours, which are also written to the version-5 file. The newest hour then closes into it,
      // so the later starts show the old file was not converted again over that hour.
      if (start == 1 && !row.newer_file_beside) {
        EXPECT_EQ(store.rings.copy().at(kTablet).slots, converted);
        EXPECT_EQ(test::read_file(own), encode_ring_file(kSlots, converted));
        // The next hour, closed as the traffic cycle closes it.
        EXPECT_TRUE(persist_closed_hours(store, {place_closed_hour(store, kTablet, newest)}));
      }
      // From here on, every start sees all three hours, both in memory and in the file on disk.
      EXPECT_EQ(store.rings.copy().at(kTablet).slots, all);
      EXPECT_EQ(test::read_file(own), encode_ring_file(kSlots, all));
      EXPECT_FALSE(fs::exists(upper));
    }
    fs::path aside = upper;
    // Beside a newer file, the version-4 file is renamed with ".superseded-" and the clock's time
    // and keeps its bytes. Alone, it is converted and leaves no such file.
    aside += ".superseded-" + std::to_string(kNow);
    EXPECT_EQ(fs::exists(aside), row.newer_file_beside);
    if (row.newer_file_beside) {
      EXPECT_EQ(test::read_file(aside), legacy) << "the older copy's bytes are kept";
    }
  }
}

// Each row writes the phone's ring file (if any) and accumulator.json, loads the rings and then
// the accumulators, and checks how many hours resume, whether the file stays, and one logged line.
TEST(LoadAccumulators, ByAgeAndContent) {
  const auto phone = mac_to_hex(kPhone);
  struct Row {
    const char* name;
    std::string ring;         // the phone's ring file, empty for none
    std::string accumulator;  // accumulator.json
    std::size_t restored;
    bool file_kept;
    const char* line;  // one line the load must log
  };
  // The age is counted in whole seconds: 3600999 ms gives 3600 s, which is not over the
  // 3600-second limit, so the hour resumes, while 3601000 ms gives 3601 s and is too old. A save
  // time in the future counts as age 0. Against a ring whose newest hour ends at kTen, an hour
  // starting at kTen - kHour is dropped and one starting at kTen is kept.
  const Row rows[] = {
      {"saved 3600999 ms ago: restored", ring_bytes({hour_ending(kTen, 200)}),
       accumulator_bytes(kNow - 3'600'999, {{phone, hour_in_progress(kTen + 1'000, 50)}}), 1, true,
       "[INFO  marrowtide_pellmoray::storage::traffic] Restored 1 accumulator(s) from previous "
       "session (3600 seconds ago)"},
      {"saved 3601000 ms ago: closed into the ring, then deleted", "",
       accumulator_bytes(kNow - 3'601'000, {{phone, hour_in_progress(kTen + 1'000, 50)}}), 0, false,
       "[WARN  marrowtide_pellmoray::storage::traffic] Accumulator file is 3601 seconds old "
       "(>3600 seconds), too old to resume: its hours are closed into the ring files"},
      {"saved in the future: age 0", "",
       accumulator_bytes(kNow + 50'000, {{phone, hour_in_progress(kTen + 1'000, 50)}}), 1, true,
       "[INFO  marrowtide_pellmoray::storage::traffic] Restored 1 accumulator(s) from previous "
       "session (0 seconds ago)"},
      {"an hour already closed into the ring is dropped", ring_bytes({hour_ending(kTen, 200)}),
       accumulator_bytes(kNow - 60'000, {{phone, hour_in_progress(kTen - kHour, 200)}}), 0, true,
       "[INFO  marrowtide_pellmoray::storage::traffic] Restored 0 accumulator(s) from previous "
       "session (60 seconds ago)"},
      {"the hour that starts where the ring's newest hour ends is kept",
       ring_bytes({hour_ending(kTen, 200)}),
       accumulator_bytes(kNow - 60'000, {{phone, hour_in_progress(kTen, 5)}}), 1, true,
       "[INFO  marrowtide_pellmoray::storage::traffic] Restored 1 accumulator(s) from previous "
       "session (60 seconds ago)"},
      {"an empty file is warned about", "", "", 0, true,
       "[WARN  marrowtide_pellmoray::monitor] Failed to load accumulator file: EOF while parsing "
       "a value at line 1 column 0"},
      {"a duplicate key is refused whole", "",
       R"({"saved_at_ms":1,"saved_at_ms":2,"accumulators":[]})", 0, true,
       "[WARN  marrowtide_pellmoray::monitor] Failed to load accumulator file: duplicate field "
       "`saved_at_ms` at line 1 column 30"},
      {"a bad key is skipped, the others kept", "",
       accumulator_bytes(kNow - 60'000, {{"zz0000000001", hour_in_progress(kTen + 1'000, 7)},
                                         {phone, hour_in_progress(kTen + 1'000, 5)}}),
       1, true,
       "[WARN  marrowtide_pellmoray::storage::traffic] Invalid MAC address in accumulator file: "
       "zz0000000001"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    History h;
    if (!row.ring.empty()) h.put(phone + ".ring", row.ring);
    h.put("accumulator.json", row.accumulator);
    // The rings load first, because dropping an hour already closed is decided against the phone's
    // ring.
    ASSERT_TRUE(load_long_term_rings(h.store));
    test::LogCapture logs;
    load_accumulators(h.store);
    const auto restored = h.accumulators();
    EXPECT_EQ(restored.size(), row.restored);
    // Every restored hour, whatever the row, is marked as needing recalibration.
    for (const auto& [mac, acc] : restored) EXPECT_TRUE(acc.needs_recalibration);
    EXPECT_EQ(fs::exists(h.dir / "accumulator.json"), row.file_kept);
    EXPECT_TRUE(contains_line(logs.lines(), row.line)) << ::testing::PrintToString(logs.lines());
  }
}

// A checkpoint saved long before the start (a router switched off overnight) holds hours that
// are over: each goes into its device's ring and ring file as the hour's close would have put it,
// so the totals rebuilt from the history keep it. An hour the ring already holds counts once.
TEST(LoadAccumulators, AnHourTooOldToResumeIsClosedIntoItsRing) {
  constexpr std::uint64_t kOff = 2 * kHour;  // how long the router was off
  DeviceStatsAccumulator hour = hour_in_progress(kTen - kOff + 1'000, 50);
  // The hour ended kOff plus one minute before now, and the checkpoint below is saved kOff (two
  // hours) ago, so it is too old to resume.
  hour.ts_end_ms = kNow - kOff - 60'000;
  hour.ipv4 = std::array<std::uint8_t, 4>{10, 0, 0, 9};
  for (const std::uint64_t rate : {40, 10, 70}) push_metric_sample(hour.wan_rx_rate, rate);
  // Closed from a copy, so that hour, which is written to the checkpoint below, stays as saved;
  // as_closed is the record a close should produce.
  DeviceStatsAccumulator finalized = hour;
  const HourlyRecord as_closed = close_ended_hour(finalized);
  const HourlyRecord earlier = hour_ending(kTen - kOff, 200);
  // The same hour, closed into the ring before the stop.
  HourlyRecord later = hour_ending(kTen - kOff + kHour, 300);
  // Same start as the saved hour, so the ring already holds this very hour.
  later.ts_start_ms = hour.ts_start_ms;
  // Another hour ending in the same clock hour (written while the clock was ahead).
  const HourlyRecord other = hour_ending(kTen - kOff + kHour, 300);
  // writes: the ring file is written. fails: every directory sync fails, so the write of the ring
  // file is reported failed. keeps_the_file_as_it_is: keep_ring_file marks the phone's ring file
  // as one this run never writes.
  enum class Disk { writes, fails, keeps_the_file_as_it_is };
  struct Row {
    const char* name;
    std::vector<HourlyRecord> ring;  // the phone's ring file, empty for none
    Disk disk;
    std::vector<HourlyRecord> ring_after;
    std::uint64_t wan_rx_total;  // the phone's totals rebuilt from the history
    bool file_kept;
    const char* line;
    bool resumed = false;  // the hour goes on as the hour in progress
  };
  const char* const closed_line =
      "[INFO  marrowtide_pellmoray::storage::traffic] Closed 1 hour(s) of the previous session "
      "into the ring files";
  const char* const kept_line =
      "[WARN  marrowtide_pellmoray::storage::traffic] Keeping {dir}/accumulator.json: an hour it "
      "holds did not reach its ring file";
  // Totals by row: with no ring, 50; after the earlier hour, 200 + 50 = 250. When the ring already
  // holds it, 200 + 300 = 500, so the hour counts once. When it resumes, 200 + 300 from the ring
  // plus 50 in progress = 550. When the file is not written, the ring in memory still holds 50.
  const Row rows[] = {
      {"no ring yet: the hour is its first record",
       {},
       Disk::writes,
       {as_closed},
       50,
       false,
       closed_line},
      {"after the ring's newest hour",
       {earlier},
       Disk::writes,
       {earlier, as_closed},
       250,
       false,
       closed_line},
      {"the ring already holds it",
       {earlier, later},
       Disk::writes,
       {earlier, later},
       500,
       false,
       "[INFO  marrowtide_pellmoray::storage::traffic] Dropping accumulator of 020000000001: its "
       "hour is already in the ring file"},
      {"its slot holds another hour ending in that clock hour: the hour goes on",
       {earlier, other},
       Disk::writes,
       {earlier, other},
       550,
       true,
       "[INFO  marrowtide_pellmoray::storage::traffic] Resumed 1 hour(s) of the previous session "
       "whose slots in their rings hold that hour or a later one",
       true},
      {"its ring file cannot be written: the checkpoint stays",
       {},
       Disk::fails,
       {as_closed},
       50,
       true,
       kept_line},
      {"its ring file is one this run never writes: the checkpoint stays",
       {},
       Disk::keeps_the_file_as_it_is,
       {as_closed},
       50,
       true,
       kept_line},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    History h;
    if (!row.ring.empty()) h.put(mac_to_hex(kPhone) + ".ring", ring_bytes(row.ring));
    h.put("accumulator.json", accumulator_bytes(kNow - kOff, {{mac_to_hex(kPhone), hour}}));
    if (row.disk == Disk::fails) {
      h.store.sync_dir_with([](const fs::path&) -> Result<void> { return fail("disk gone"); });
    }
    if (row.disk == Disk::keeps_the_file_as_it_is) keep_ring_file(h.store, kPhone);
    ASSERT_TRUE(load_long_term_rings(h.store));
    test::LogCapture logs;
    load_accumulators(h.store);

    // Only the resumed row keeps the phone's hour in progress. In the others it was closed into
    // the ring or dropped.
    EXPECT_EQ(h.accumulators().contains(kPhone), row.resumed);
    const auto rings = h.rings();
    std::vector<HourlyRecord> in_memory;
    for (const auto& [key, record] : rings.at(kPhone).slots) in_memory.push_back(record);
    const auto by_start = [](const HourlyRecord& a, const HourlyRecord& b) {
      return a.ts_start_ms < b.ts_start_ms;
    };
    std::sort(in_memory.begin(), in_memory.end(), by_start);
    EXPECT_EQ(in_memory, row.ring_after);
    // Only when the disk writes does a fresh store over the same directory find the hour in the
    // ring file. In the other rows, besides the ring in memory, the hour remains only in the kept
    // checkpoint.
    if (row.disk == Disk::writes) {
      LongTermStore restarted = test::history::store_over(h.dir, h.clock);
      ASSERT_TRUE(load_long_term_rings(restarted));
      const auto rings_on_disk = restarted.rings.copy();
      std::vector<HourlyRecord> on_disk;
      for (const auto& [key, record] : rings_on_disk.at(kPhone).slots) on_disk.push_back(record);
      std::sort(on_disk.begin(), on_disk.end(), by_start);
      EXPECT_EQ(on_disk, row.ring_after) << "the ring file holds the hour";
    }
    // Totals from the rings in memory plus whatever hours in progress remain.
    const auto baselines = compute_device_baselines(rings, h.accumulators());
    EXPECT_EQ(baselines.at(kPhone).bytes.wan_rx, row.wan_rx_total);
    EXPECT_EQ(fs::exists(h.dir / "accumulator.json"), row.file_kept);
    std::string line = row.line;
    // {dir} stands for the history directory in the line about the kept checkpoint.
    if (const auto at = line.find("{dir}"); at != std::string::npos) {
      line.replace(at, 5, h.dir.string());
    }
    EXPECT_TRUE(contains_line(logs.lines(), line)) << ::testing::PrintToString(logs.lines());
  }
}

TEST(LoadAccumulators, NoFileStartsFresh) {
  History h;
  test::LogCapture logs;
  load_accumulators(h.store);
  // With no accumulator.json, nothing is restored and a debug line says so.
  EXPECT_TRUE(h.accumulators().empty());
  EXPECT_TRUE(contains_line(logs.lines(),
                            "[DEBUG marrowtide_pellmoray::storage::traffic] No accumulator file "
                            "found, starting fresh"));
}

// Totals are the sum of every used record in a device's ring plus its hour in progress. A device
// with only an hour in progress still gets a baseline.
TEST(DeviceBaselines, SumRecordsAndTheHourInProgress) {
  std::map<MacAddress, LongTermRing> rings;
  rings[kPhone].slots[1] = hour_ending(kTen - kHour, 10);
  rings[kPhone].slots[2] = hour_ending(kTen, 20);
  rings[kPhone].slots[3] = HourlyRecord{};  // never used: left out
  // The TV's two hours sum past the largest 64-bit value, and the total checked below stays at
  // that maximum.
  rings[kTv].slots[4] = hour_ending(kTen, std::numeric_limits<std::uint64_t>::max());
  rings[kTv].slots[5] = hour_ending(kTen, 5);  // same end: the first keeps last_online_ts
  rings[kTv].slots[5].last_online_ts = 1;
  AccumulatorMap accumulators;
  accumulators[kPhone] = hour_in_progress(kTen + 1'000, 5);
  const MacAddress only_hour{0x02, 0, 0, 0, 0, 0x09};
  accumulators[only_hour] = hour_in_progress(kTen + 1'000, 7);

  const auto baselines = compute_device_baselines(rings, accumulators);
  ASSERT_EQ(baselines.size(), 3u);
  // The phone's total is 10 + 20 + 5 = 35. Its last sample and last online time are later than its
  // ring's newest end, kTen.
  EXPECT_EQ(baselines.at(kPhone), (DeviceBaseline{.last_sample_ms = kNow - 60'000,
                                                  .bytes = {.lan_tx = 2, .wan_rx = 35},
                                                  .last_online_ts = kNow - 61'000}));
  EXPECT_EQ(baselines.at(kTv).bytes.wan_rx, std::numeric_limits<std::uint64_t>::max());
  // With no hour in progress, the TV's last sample is its newest record's end, kTen.
  EXPECT_EQ(baselines.at(kTv).last_sample_ms, kTen);
  EXPECT_EQ(baselines.at(kTv).last_online_ts, kTen - 5'000);
  EXPECT_EQ(baselines.at(only_hour).bytes.wan_rx, 7u);
}

}  // namespace
}  // namespace mp

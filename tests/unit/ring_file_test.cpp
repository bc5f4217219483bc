/*
 * Checks the per-device long-term ring file. Its version-5 layout is pinned by hand-built
 * little-endian bytes: a 16-byte header of magic, version, capacity and entry count, then entries
 * of an 8-byte slot key and a 256-byte record. The tests cover round trips through write and read,
 * bodies cut short or overstated by their count, and the older version-4 layout of keyless fixed
 * slots. They also cover updating one slot on disk with conversion from version 4, and telling a
 * read the system fails apart from malformed bytes.
 */
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <optional>

#include "modules/traffic/files/ring_file.hpp"
#include "support/temp_dir.hpp"

namespace mp {
namespace {

const MacAddress kMac{0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e};

// Little-endian bytes written out by hand, independent of the code under test.
std::string le(std::uint64_t v, int width) {
  std::string out;
  for (int i = 0; i < width; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  return out;
}

// Builds the record for the hour ending at hour × 3 600 000 ms. The marker goes into the first wan
// rx rate and offsets the wan rx bytes, so records of one hour can be told apart; the address is
// fixed.
HourlyRecord record_at(std::uint64_t hour, std::uint64_t marker = 0) {
  HourlyRecord r;
  r.ts_start_ms = hour * 3'600'000 - 3'600'000;
  r.ts_end_ms = hour * 3'600'000;
  r.wan_rx_rate = {marker, 2, 3, 4, 5, 6};
  r.wan_rx_bytes = 1000 + marker;
  r.ipv4 = 0xc0a80114;
  return r;
}

// Expected record bytes: each word from to_words as 8 little-endian bytes, 32 words making the
// 256-byte record.
std::string record_bytes(const HourlyRecord& r) {
  std::string out;
  for (auto w : to_words(r)) out += le(w, 8);
  return out;
}

// Owns a read-only descriptor and closes it at scope exit; fd is negative when the open failed.
struct OpenFile {
  explicit OpenFile(const std::filesystem::path& path)
      : fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {}
  ~OpenFile() {
    if (fd >= 0) ::close(fd);
  }
  int fd;
};

TEST(RingFile, GoldenBytes) {
  HourlyRecord r;
  r.ts_start_ms = 0x0102030405060708;
  r.ts_end_ms = 2;
  r.wan_rx_rate = {3, 4, 5, 6, 7, 8};
  r.wan_tx_rate = {9, 10, 11, 12, 13, 14};
  r.wan_rx_bytes = 15;
  r.wan_tx_bytes = 16;
  r.lan_rx_rate = {17, 18, 19, 20, 21, 22};
  r.lan_tx_rate = {23, 24, 25, 26, 27, 28};
  r.lan_rx_bytes = 29;
  r.lan_tx_bytes = 30;
  r.last_online_ts = 31;
  r.ipv4 = 0xc0a80114;

  // Pins the word order: start stamp, end stamp, six wan rx rates, six wan tx rates, wan rx and tx
  // bytes, six lan rx rates, six lan tx rates, lan rx and tx bytes, last online, then address. The
  // values 2 to 31 follow r's fields in that order, and the multi-byte start stamp shows the byte
  // order.
  std::string want_record = le(0x0102030405060708, 8);
  for (std::uint64_t w = 2; w <= 31; ++w) want_record += le(w, 8);
  want_record += le(0xc0a80114, 8);
  ASSERT_EQ(want_record.size(), kRingRecordSize);

  struct Row {
    const char* name;
    std::uint32_t capacity;
    std::map<std::uint64_t, HourlyRecord> slots;
    std::string bytes;
  };
  // Header fields after the magic are each 4 bytes little-endian, and capacity 0 is written as
  // 3600. Entries are written in key order, so map keys 9 and 3 come out as 3 then 9, each as an
  // 8-byte key followed by the record.
  const Row rows[] = {
      {"empty ring", 8760, {}, std::string("ZHT1") + le(5, 4) + le(8760, 4) + le(0, 4)},
      {"capacity 0 is written as 3600",
       0,
       {},
       std::string("ZHT1") + le(5, 4) + le(3600, 4) + le(0, 4)},
      {"two records in key order",
       8760,
       {{9, r}, {3, r}},
       std::string("ZHT1") + le(5, 4) + le(8760, 4) + le(2, 4) + le(3, 8) + want_record + le(9, 8) +
           want_record},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(encode_ring_file(row.capacity, row.slots), row.bytes);
  }
  // One entry adds kRingEntrySize to the header, the 16 + 264 bytes the round-trip size check also
  // uses.
  EXPECT_EQ(encode_ring_file(8760, {{0, record_at(1)}}).size(), kRingHeaderSize + kRingEntrySize);
}

TEST(RingFile, RoundTrips) {
  std::map<std::uint64_t, HourlyRecord> full;
  // Fills every slot of an 8760-slot ring, keyed by hour modulo 8760, each record marked with its
  // hour.
  for (std::uint64_t hour = 500'000; hour < 500'000 + 8760; ++hour) {
    full[hour % 8760] = record_at(hour, hour);
  }
  // Keys 0 and 8759 hold hours from either side of a wrap, with the later hour in the lower key.
  std::map<std::uint64_t, HourlyRecord> wrapped{{0, record_at(8760 * 3, 1)},
                                                {8759, record_at(8760 * 3 - 1, 2)}};
  struct Row {
    const char* name;
    std::uint32_t capacity;
    std::map<std::uint64_t, HourlyRecord> slots;
  };
  const Row rows[] = {
      {"empty", 8760, {}}, {"full year", 8760, full}, {"wrapped keys", 8760, wrapped}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    test::TempDir dir;
    LongTermRing ring;
    ring.capacity = row.capacity;
    ring.slots = row.slots;
    ASSERT_TRUE(write_ring_file(dir.path() / "longterm", kMac, ring).has_value());
    // The file is named by the MAC as twelve lowercase hex digits with no separators, inside the
    // longterm directory the write creates.
    const auto path = dir.path() / "longterm" / "001a2b3c4d5e.ring";
    // 16 header bytes plus 264 per entry; the full year gives 16 + 8760 × 264 = 2 312 656 bytes.
    EXPECT_EQ(std::filesystem::file_size(path), 16 + row.slots.size() * 264);
    OpenFile file(path);
    auto header = read_ring_header(file.fd);
    ASSERT_TRUE(header.has_value());
    EXPECT_EQ(header->version, 5u);
    EXPECT_EQ(header->capacity, row.capacity);
    auto contents = read_ring_file(file.fd);
    ASSERT_TRUE(contents.has_value()) << contents.error().error.message();
    std::vector<RingFileEntry> want;
    for (const auto& [key, record] : row.slots) want.push_back({key, record});
    EXPECT_EQ(contents->entries, want);
    EXPECT_EQ(contents->count, row.slots.size());
    // cut_short is false when the body holds exactly the counted entries.
    EXPECT_FALSE(contents->cut_short());
  }
}

TEST(RingFile, CutShortBodiesKeepTheirWholeEntries) {
  const std::string one_entry = le(4, 8) + record_bytes(record_at(4));
  const std::string other_entry = le(5, 8) + record_bytes(record_at(5, 7));
  // Builds a version-5 header of capacity 8760 with the given count; each row chooses the body
  // after it.
  const auto header = [](std::uint32_t count) {
    return std::string("ZHT1") + le(5, 4) + le(8760, 4) + le(count, 4);
  };
  struct Row {
    const char* name;
    std::string bytes;
    std::vector<std::uint64_t> want_keys;
    std::uint32_t want_count;
    std::uint64_t want_partial;
  };
  // count keeps the header's value even when fewer entries are present. partial_bytes counts the
  // bytes of a torn trailing entry: 100 here, or 5 when the cut falls inside the first key. A cut
  // on an entry boundary or a missing body leaves 0 partial bytes but still counts as cut short,
  // and a count of 0xffffffff over one entry yields just that entry.
  const Row rows[] = {
      {"last entry torn",
       header(3) + one_entry + other_entry + one_entry.substr(0, 100),
       {4, 5},
       3,
       100},
      {"cut on an entry boundary", header(3) + one_entry + other_entry, {4, 5}, 3, 0},
      {"cut inside the slot key of the first entry", header(2) + one_entry.substr(0, 5), {}, 2, 5},
      {"body missing", header(1), {}, 1, 0},
      {"count of four billion on a short file", header(0xffffffff) + one_entry, {4}, 0xffffffff, 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    test::TempDir dir;
    test::write_file(dir.path() / "f.ring", row.bytes);
    OpenFile file(dir.path() / "f.ring");
    auto contents = read_ring_file(file.fd);
    ASSERT_TRUE(contents.has_value()) << contents.error().error.message();
    std::vector<std::uint64_t> keys;
    for (const auto& entry : contents->entries) keys.push_back(entry.slot_key);
    EXPECT_EQ(keys, row.want_keys);
    EXPECT_EQ(contents->count, row.want_count);
    EXPECT_EQ(contents->partial_bytes, row.want_partial);
    EXPECT_TRUE(contents->cut_short());
    // The first entry must decode back to record_at(4), which checks the record bytes and not only
    // the keys.
    if (!contents->entries.empty()) {
      EXPECT_EQ(contents->entries.front().record, record_at(4));
    }
  }
}

TEST(RingFile, DamagedHeaders) {
  struct Row {
    const char* name;
    std::string bytes;
    const char* error;
  };
  // A wrong magic and a header shorter than 16 bytes are both malformed, each with its own
  // message.
  const Row rows[] = {
      {"bad magic", std::string("ZHT2") + le(5, 4) + le(8760, 4) + le(0, 4),
       "invalid ring file magic"},
      {"header cut short", std::string("ZHT1") + le(5, 4), "failed to fill whole buffer"},
      {"empty file", "", "failed to fill whole buffer"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    test::TempDir dir;
    test::write_file(dir.path() / "f.ring", row.bytes);
    OpenFile file(dir.path() / "f.ring");
    auto entries = read_ring_file(file.fd);
    ASSERT_FALSE(entries.has_value());
    EXPECT_EQ(entries.error().error.message(), row.error);
    EXPECT_EQ(entries.error().kind, RingReadError::Kind::malformed);
  }
}

TEST(RingFile, ReadsVersionFourLayout) {
  const auto used = record_at(10, 1);
  // A zero start stamp marks a version-4 slot as not in use, so slot 1 is left out.
  HourlyRecord unused = record_at(11, 2);
  unused.ts_start_ms = 0;
  struct Row {
    const char* name;
    std::string bytes;
    std::uint32_t want_capacity;
    std::vector<std::uint64_t> want_keys;
  };
  // The version-4 header is 12 bytes (magic, version, capacity) with no count, and records follow
  // without keys, their position being the slot key.
  const std::string head3 = std::string("ZHT1") + le(4, 4) + le(3, 4);
  // Capacity 0 reads as 3600, a torn last record is dropped, and a capacity far past the file's
  // end keeps only the slots present.
  const Row rows[] = {
      {"slot 1 not in use",
       head3 + record_bytes(used) + record_bytes(unused) + record_bytes(used),
       3,
       {0, 2}},
      {"capacity 0", std::string("ZHT1") + le(4, 4) + le(0, 4), 3600, {}},
      {"shorter than its header promises",
       head3 + record_bytes(used) + record_bytes(used).substr(0, 100),
       3,
       {0}},
      {"huge capacity stops at the end of the file",
       std::string("ZHT1") + le(4, 4) + le(0xffffffff, 4) + record_bytes(used),
       0xffffffff,
       {0}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    test::TempDir dir;
    test::write_file(dir.path() / "f.ring", row.bytes);
    OpenFile file(dir.path() / "f.ring");
    auto probe = probe_ring_header(file.fd);
    ASSERT_TRUE(probe.has_value());
    EXPECT_EQ(probe->version, 4u);
    const auto ring = read_ring_file_v4(file.fd, probe->capacity);
    ASSERT_TRUE(ring.has_value()) << ring.error().error.message();
    EXPECT_EQ(ring->capacity, row.want_capacity);
    // A ring read from version 4 is always marked dirty.
    EXPECT_TRUE(ring->dirty);
    std::vector<std::uint64_t> keys;
    for (const auto& [key, record] : ring->slots) {
      keys.push_back(key);
      EXPECT_EQ(record, used);
    }
    EXPECT_EQ(keys, row.want_keys);
  }
}

// A version-5 file with these entries in this order.
std::string v5(std::uint32_t capacity,
               const std::vector<std::pair<std::uint64_t, HourlyRecord>>& entries) {
  // Entries keep the given order, so rows can build files with unsorted or repeated keys.
  std::string out = std::string("ZHT1") + le(5, 4) + le(capacity, 4) + le(entries.size(), 4);
  for (const auto& [key, record] : entries) out += le(key, 8) + record_bytes(record);
  return out;
}

TEST(RingFile, PersistOneSlot) {
  const auto earlier = record_at(100, 1);
  const auto added = record_at(101, 2);
  const auto later = record_at(103, 3);
  // A version-5 file of capacity 24 holding earlier at key 4.
  const std::string v5_with_earlier =
      std::string("ZHT1") + le(5, 4) + le(24, 4) + le(1, 4) + le(4, 8) + record_bytes(earlier);
  struct Row {
    const char* name;
    std::optional<std::string> before;  // none: no file
    std::string after;                  // expected bytes (unchanged on error)
    const char* error;
  };
  // Ten bytes, too short for a header, are replaced by a fresh ring, while a full header with a
  // wrong magic is an error that leaves the file untouched. The version-4 file has four zeroed,
  // unused slots before earlier at slot 4, so earlier carries over into the converted file.
  const Row rows[] = {
      {"no file yet", std::nullopt,
       std::string("ZHT1") + le(5, 4) + le(8760, 4) + le(1, 4) + le(5, 8) + record_bytes(added),
       nullptr},
      {"adds to a version-5 file with its own capacity", v5_with_earlier,
       std::string("ZHT1") + le(5, 4) + le(24, 4) + le(2, 4) + le(4, 8) + record_bytes(earlier) +
           le(5, 8) + record_bytes(added),
       nullptr},
      {"a cut-short body keeps its whole entries", v5_with_earlier + "partial",
       std::string("ZHT1") + le(5, 4) + le(24, 4) + le(2, 4) + le(4, 8) + record_bytes(earlier) +
           le(5, 8) + record_bytes(added),
       nullptr},
      {"a count beyond the file's end keeps the entries present",
       std::string("ZHT1") + le(5, 4) + le(24, 4) + le(3'000'000, 4) + le(4, 8) +
           record_bytes(earlier) + "partial",
       v5(24, {{4, earlier}, {5, added}}), nullptr},
      {"ten bytes start afresh", std::string(10, 'x'),
       std::string("ZHT1") + le(5, 4) + le(8760, 4) + le(1, 4) + le(5, 8) + record_bytes(added),
       nullptr},
      {"a version-4 file is converted, not dropped",
       std::string("ZHT1") + le(4, 4) + le(24, 4) + std::string(256 * 4, '\0') +
           record_bytes(earlier),
       std::string("ZHT1") + le(5, 4) + le(24, 4) + le(2, 4) + le(4, 8) + record_bytes(earlier) +
           le(5, 8) + record_bytes(added),
       nullptr},
      {"replaces the slot in place between its neighbours",
       v5(24, {{4, earlier}, {5, later}, {7, later}}),
       v5(24, {{4, earlier}, {5, added}, {7, later}}), nullptr},
      {"goes before a later key", v5(24, {{7, later}}), v5(24, {{5, added}, {7, later}}), nullptr},
      {"keys out of order are sorted, the last of equal keys kept",
       v5(24, {{7, later}, {4, later}, {4, earlier}}),
       v5(24, {{4, earlier}, {5, added}, {7, later}}), nullptr},
      {"wrong magic leaves the file alone", std::string("NOPE") + std::string(40, '\0'),
       std::string("NOPE") + std::string(40, '\0'), "invalid ring file magic"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    test::TempDir dir;
    const auto path = dir.path() / "001a2b3c4d5e.ring";
    if (row.before) test::write_file(path, *row.before);
    // Writes added at slot 5 of kMac's ring. 8760 is the capacity of a new ring, while an existing
    // version-5 or version-4 file keeps its own capacity of 24.
    auto persisted = persist_ring_slot(dir.path(), kMac, 8760, 5, added);
    if (row.error) {
      ASSERT_FALSE(persisted.has_value());
      EXPECT_EQ(persisted.error().message(), row.error);
    } else {
      EXPECT_TRUE(persisted.has_value()) << persisted.error().message();
    }
    EXPECT_EQ(test::read_file(path), row.after);
    // Exactly one directory entry, the ring file, means the write left no temporary file behind.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1)
        << "no temporary file left behind";
  }
}

// A read that the system fails is told apart from bytes that are no ring file, by the reader
// that meets it: the first may pass and the file may be whole, so start-up leaves it in place,
// while a malformed file is set aside. (Here a descriptor open for writing only fails every
// read, as an I/O error would.) A version-4 file is no exception: a reader that left out the
// slots it could not read would have the conversion write the rest over them.
TEST(RingFile, AReadTheSystemFailsIsToldFromMalformedBytes) {
  // Version-4 bytes with capacity 3 and two records present.
  const std::string v4 = std::string("ZHT1") + le(4, 4) + le(3, 4) +
                         record_bytes(record_at(10, 1)) + record_bytes(record_at(11, 2));
  const std::string v5 = encode_ring_file(8760, {{4, record_at(4)}});
  using Kind = RingReadError::Kind;
  struct Row {
    const char* name;
    std::string bytes;
    bool readable;  // opened for reading, or for writing only
    std::function<std::optional<RingReadError>(int fd)> read;
    Kind kind;
  };
  // Turns a result into its error, or no value on success, so the three readers fit one row type.
  const auto error_of = [](const auto& result) -> std::optional<RingReadError> {
    if (result) return std::nullopt;
    return result.error();
  };
  const auto probe = [&](int fd) { return error_of(probe_ring_header(fd)); };
  const auto whole = [&](int fd) { return error_of(read_ring_file(fd)); };
  const auto legacy = [&](int fd) { return error_of(read_ring_file_v4(fd, 3)); };
  // The short header goes through the probe, which reports it malformed just as the whole-file
  // reader does a wrong magic.
  const Row rows[] = {
      {"a wrong magic", "ZHT2" + v5.substr(4), true, whole, Kind::malformed},
      {"a header cut short", v5.substr(0, 10), true, probe, Kind::malformed},
      {"the header's read fails", v5, false, probe, Kind::unreadable},
      {"a version-5 file's read fails", v5, false, whole, Kind::unreadable},
      {"a version-4 file's slots cannot be read", v4, false, legacy, Kind::unreadable},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    test::TempDir dir;
    const auto path = dir.path() / "f.ring";
    test::write_file(path, row.bytes);
    const int fd = ::open(path.c_str(), (row.readable ? O_RDONLY : O_WRONLY) | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    const auto error = row.read(fd);
    ::close(fd);
    ASSERT_TRUE(error.has_value()) << "read as if nothing were wrong";
    EXPECT_EQ(error->kind, row.kind) << error->error.message();
  }
}

}  // namespace
}  // namespace mp

/*
 * Tests the schedule file that stores per-device time-window rate limits. format_schedule_file and
 * save_scheduled_limits write a header followed by one sorted line per rule. load_scheduled_limits
 * reads lines back in file order, skipping any it cannot parse and generating an id where a line
 * has none. A missing file loads as an empty list, while content or a path that cannot be read as
 * text fails the load.
 */
#include "modules/traffic/files/schedule_file.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/devices.hpp"
#include "support/schedule_text.hpp"
#include "support/temp_dir.hpp"
#include "utils/uuid.hpp"

namespace mp {
namespace {

using test::list_directory;
using test::read_file;
using test::TempDir;
using test::write_file;

using test::kScheduleFileHeader;
// The output order does not follow these ids: in the sorting row kIdA is listed first yet written
// last.
constexpr const char* kIdA = "0b6c5a2e-8f1d-4c3b-9a7e-2d4f6a8c0e1b";
constexpr const char* kIdB = "7e9f1a3c-5b2d-4e6f-8a0b-c1d2e3f4a5b6";
constexpr const char* kIdC = "c4d5e6f7-0819-4a2b-bc3d-4e5f60718293";
constexpr const char* kIdD = "11111111-2222-4333-8444-555555555555";

// Joins pieces of a fixture (GCC 12 warns falsely on long chains of string "+").
std::string cat(std::initializer_list<std::string_view> pieces) {
  std::string out;
  for (auto piece : pieces) out += piece;
  return out;
}

// Builds a rule field by field, narrowing the clock values to the struct's byte-sized fields. days
// is a bit set that the file shows as seven digits, bit 0 first, so 0x1F becomes 1111100 and 0x40
// becomes 0000001.
ScheduledLimit rule(const char* id, const MacAddress& mac, int start_hour, int start_min,
                    int end_hour, int end_min, std::uint8_t days, std::uint64_t rx,
                    std::uint64_t tx) {
  return ScheduledLimit{.id = id,
                        .mac = mac,
                        .start_hour = static_cast<std::uint8_t>(start_hour),
                        .start_min = static_cast<std::uint8_t>(start_min),
                        .end_hour = static_cast<std::uint8_t>(end_hour),
                        .end_min = static_cast<std::uint8_t>(end_min),
                        .days = days,
                        .wan_rx_rate_limit = rx,
                        .wan_tx_rate_limit = tx};
}

TEST(ScheduleFile, WritesSortedLinesUnderTheHeader) {
  struct Row {
    const char* name;
    std::vector<ScheduledLimit> rules;
    std::string body;
  };
  // kLaptop, whose MAC starts with byte 0x00, comes before the three kPhone rules. Among those,
  // kIdB and kIdD both start at 08:30 and stay in list order although kIdD ends earlier, so end
  // times do not break ties.
  const Row rows[] = {
      {"no rule writes the header only", {}, ""},
      {"weekday office hours",
       {rule(kIdA, test::kPhone, 8, 0, 17, 30, 0x1F, 1000000, 500000)},
       cat({kIdA, " aa:bb:cc:dd:ee:ff schedule 08:00 17:30 1111100 1000000 500000\n"})},
      {"sorted by MAC bytes, then start hour and minute, ties keep list order",
       {rule(kIdA, test::kPhone, 9, 0, 10, 0, 0x7F, 1, 2),
        rule(kIdB, test::kPhone, 8, 30, 9, 0, 0x7F, 3, 4),
        rule(kIdC, test::kLaptop, 23, 0, 1, 0, 0x40, 5, 6),
        rule(kIdD, test::kPhone, 8, 30, 8, 30, 0x01, 7, 8)},
       cat({kIdC, " 00:11:22:33:44:55 schedule 23:00 01:00 0000001 5 6\n", kIdB,
            " aa:bb:cc:dd:ee:ff schedule 08:30 09:00 1111111 3 4\n", kIdD,
            " aa:bb:cc:dd:ee:ff schedule 08:30 08:30 1000000 7 8\n", kIdA,
            " aa:bb:cc:dd:ee:ff schedule 09:00 10:00 1111111 1 2\n"})},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto expected = cat({kScheduleFileHeader, row.body});
    EXPECT_EQ(format_schedule_file(row.rules), expected);

    // The data directory sits two levels below a fresh temporary one, so the save must create the
    // missing directories. The listing shows it leaves nothing but the target file behind.
    TempDir dir;
    const auto data_dir = dir.path() / "data" / "nested";
    const auto before = row.rules;
    ASSERT_TRUE(save_scheduled_limits(data_dir, row.rules).has_value());
    EXPECT_EQ(read_file(data_dir / "rate_limits_schedule.txt"), expected);
    EXPECT_EQ(list_directory(data_dir), std::vector<std::string>{"rate_limits_schedule.txt"});
    EXPECT_EQ(row.rules, before) << "the caller's list keeps its order";
  }
}

// Among the skipped lines are hour 24, the keyword with a capital letter, day 8, a negative rate
// and 2^64. The good line shows that a leading + and the largest 64-bit value are accepted, with
// 0000011 read as 0x60.
TEST(ScheduleFile, LenientLoaderKeepsGoodLinesInFileOrder) {
  // The loader gives a line without an id a fresh random id that cannot be predicted. The expected
  // rule therefore carries an empty id, and the loop checks the generated one separately.
  const auto fresh = [](ScheduledLimit r) {
    r.id.clear();  // a new v4 UUID is expected here
    return r;
  };
  struct Row {
    const char* name;
    std::string content;
    std::vector<ScheduledLimit> expected;
  };
  // Besides the seven-digit form, days may be a comma list of 1-based bit numbers, as 1,2,3 giving
  // 0x07, or a single number, as 7 giving 0x40. Times may omit leading zeros, so 7:5 reads as
  // 07:05.
  const Row rows[] = {
      {"what the writer writes",
       cat({kScheduleFileHeader, kIdB, " aa:bb:cc:dd:ee:ff schedule 22:00 06:00 1111100 10 20\n",
            kIdA, " 00:11:22:33:44:55 schedule 00:00 23:59 0000001 0 7\n"}),
       {rule(kIdB, test::kPhone, 22, 0, 6, 0, 0x1F, 10, 20),
        rule(kIdA, test::kLaptop, 0, 0, 23, 59, 0x40, 0, 7)}},
      {"seven fields without id, days as a list",
       "aa:bb:cc:dd:ee:ff schedule 00:00 23:59 1,2,3 0 0\n",
       {fresh(rule("", test::kPhone, 0, 0, 23, 59, 0x07, 0, 0))}},
      {"other id forms kept as written, 12-digit MAC, tabs, CRLF and blanks",
       "  {0B6C5A2E-8F1D-4C3B-9A7E-2D4F6A8C0E1B}\tAABBCCDDEEFF schedule 7:5 8:00 1 1 2  \r\n"
       "\n"
       "urn:uuid:0b6c5a2e-8f1d-4c3b-9a7e-2d4f6a8c0e1b 0:11:22:33:44:55 schedule 01:00 02:00 "
       "0000000 3 4\r\n"
       "0b6c5a2e8f1d4c3b9a7e2d4f6a8c0e1b aa:bb:cc:dd:ee:ff schedule 03:00 04:00 7 5 6\n",
       {rule("{0B6C5A2E-8F1D-4C3B-9A7E-2D4F6A8C0E1B}", test::kPhone, 7, 5, 8, 0, 0x01, 1, 2),
        rule("urn:uuid:0b6c5a2e-8f1d-4c3b-9a7e-2d4f6a8c0e1b", test::kLaptop, 1, 0, 2, 0, 0x00, 3,
             4),
        rule("0b6c5a2e8f1d4c3b9a7e2d4f6a8c0e1b", test::kPhone, 3, 0, 4, 0, 0x40, 5, 6)}},
      {"bad lines skipped silently, the good one still loads",
       cat({kIdA, " aa:bb:cc:dd:ee:ff schedule 08:00 24:00 1111111 1 1\n", kIdA,
            " aa:bb:cc:dd:ee:ff Schedule 08:00 09:00 1111111 1 1\n",
            "not-a-uuid aa:bb:cc:dd:ee:ff schedule 08:00 09:00 1111111 1 1\n",
            "aa:bb:cc:dd:ee:ff schedule 08:00 09:00 1111111 1\n",
            "aa-bb-cc-dd-ee-ff schedule 08:00 09:00 1111111 1 1\n",
            "aabbccddeefg schedule 08:00 09:00 1111111 1 1\n",
            "aa:bb:cc:dd:ee:100 schedule 08:00 09:00 1111111 1 1\n",
            "aa:bb:cc:dd:ee:ff schedule 08:00 09:00 8 1 1\n",
            "aa:bb:cc:dd:ee:ff schedule 08:00 09:00 1111111 -1 1\n",
            "aa:bb:cc:dd:ee:ff schedule 08:00 09:00 1111111 1 18446744073709551616\n", kIdC,
            " 00:11:22:33:44:55 schedule 10:00 11:00 0000011 +9 18446744073709551615\n"}),
       {rule(kIdC, test::kLaptop, 10, 0, 11, 0, 0x60, 9, 18446744073709551615ull)}},
      {"comments and empty file content", "# only a comment\n\n   \n", {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    TempDir dir;
    write_file(dir.path() / "rate_limits_schedule.txt", row.content);
    auto loaded = load_scheduled_limits(dir.path());
    ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
    ASSERT_EQ(loaded->size(), row.expected.size());
    for (std::size_t i = 0; i < loaded->size(); ++i) {
      auto got = (*loaded)[i];
      // Index 14 in the 36-character hyphenated form is the UUID version digit, so a v4 id has 4
      // there. The id is then cleared so the remaining fields can be compared.
      if (row.expected[i].id.empty()) {
        EXPECT_EQ(got.id.size(), 36u);
        EXPECT_TRUE(is_uuid_text(got.id)) << got.id;
        EXPECT_EQ(got.id[14], '4') << "version 4";
        got.id.clear();
      }
      EXPECT_EQ(got, row.expected[i]) << "rule " << i;
    }
  }
}

TEST(ScheduleFile, MissingFileIsEmptyAndUnreadableFileIsAnError) {
  TempDir dir;
  auto missing = load_scheduled_limits(dir.path());
  ASSERT_TRUE(missing.has_value());
  EXPECT_TRUE(missing->empty());

  // The loader fails on these bytes with a single cause instead of skipping the line, unlike a
  // line that merely does not parse.
  write_file(dir.path() / "rate_limits_schedule.txt", "\xff\xfe not text\n");
  auto garbled = load_scheduled_limits(dir.path());
  ASSERT_FALSE(garbled.has_value());
  EXPECT_EQ(garbled.error().causes(),
            std::vector<std::string>{"stream did not contain valid UTF-8"});

  std::filesystem::remove(dir.path() / "rate_limits_schedule.txt");
  // A directory under the file's name exists but cannot be read, so the load fails, while an
  // absent file gave an empty list.
  std::filesystem::create_directory(dir.path() / "rate_limits_schedule.txt");
  EXPECT_FALSE(load_scheduled_limits(dir.path()).has_value()) << "a directory cannot be read";
}

}  // namespace
}  // namespace mp

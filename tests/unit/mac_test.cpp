/*
 * Tests MAC formatting and parsing. format_mac writes lowercase, zero-padded hex pairs joined by
 * colons, and mac_to_hex writes the same pairs with no separator. parse_mac_address needs exactly
 * six colon-separated pieces, each read as a hex number from 0 to 255. Dashes or a wrong piece
 * count give the format error, and a bad piece gives the integer parser's own message.
 */
#include "utils/mac.hpp"

#include <gtest/gtest.h>

#include <string>

#include <fmt/format.h>

namespace mp {
namespace {

TEST(MacAddress, FormatsLowerCaseZeroPadded) {
  EXPECT_EQ(format_mac({0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e}), "00:1a:2b:3c:4d:5e");
  EXPECT_EQ(format_mac({0xAB, 0x0C, 0xFF, 0x00, 0x01, 0x10}), "ab:0c:ff:00:01:10");
}

TEST(MacAddress, EveryByteValueInBothTextForms) {
  for (unsigned v = 0; v < 256; ++v) {
    SCOPED_TRACE(v);
    const auto b = static_cast<std::uint8_t>(v);
    // The swept byte sits beside the fixed 00, ff and 0f, so padding and position are both
    // checked. For example, v = 5 gives 05:00:05:ff:05:0f.
    const MacAddress mac{b, 0x00, b, 0xff, b, 0x0f};
    EXPECT_EQ(format_mac(mac), fmt::format("{:02x}:00:{:02x}:ff:{:02x}:0f", v, v, v));
    EXPECT_EQ(mac_to_hex(mac), fmt::format("{:02x}00{:02x}ff{:02x}0f", v, v, v));
  }
}

TEST(MacAddress, ParsesOrNamesTheFault) {
  struct Row {
    const char* name;
    std::string input;
    std::string expected;  // formatted MAC, or the error message
  };
  // The piece 0ff has three digits but equals 255, so it is accepted, while 100 equals 256 and is
  // too large. A trailing colon after six pieces makes seven pieces and gives the format error,
  // whereas aa:bb:cc:dd:ee: has six pieces with an empty last one and gives the integer error.
  const Row rows[] = {
      {"mixed case and one-digit piece", "AA:bb:0c:d:EE:ff", "aa:bb:0c:0d:ee:ff"},
      {"leading zero within range", "00:11:22:33:44:0ff", "00:11:22:33:44:ff"},
      {"plus sign accepted", "+1:2:3:4:5:6", "01:02:03:04:05:06"},
      {"dashes", "aa-bb-cc-dd-ee-ff", "Invalid MAC address format: aa-bb-cc-dd-ee-ff"},
      {"seven pieces", "aa:bb:cc:dd:ee:ff:", "Invalid MAC address format: aa:bb:cc:dd:ee:ff:"},
      {"five pieces", "aa:bb:cc:dd:ee", "Invalid MAC address format: aa:bb:cc:dd:ee"},
      {"empty last piece", "aa:bb:cc:dd:ee:", "cannot parse integer from empty string"},
      {"piece above 255", "aa:bb:cc:dd:ee:100", "number too large to fit in target type"},
      {"leading blank", " aa:bb:cc:dd:ee:ff", "invalid digit found in string"},
      {"hex prefix", "0x1:2:3:4:5:6", "invalid digit found in string"},
      {"minus sign", "-1:2:3:4:5:6", "invalid digit found in string"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto mac = parse_mac_address(row.input);
    EXPECT_EQ(mac ? format_mac(*mac) : mac.error().message(), row.expected);
  }
}

}  // namespace
}  // namespace mp

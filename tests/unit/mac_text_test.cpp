/*
 * Checks the MAC text helpers with table-driven cases. mac_to_hex writes six bytes as twelve
 * lower-case digits with no separators. parse_colon_mac takes six colon-separated parts and
 * reports either a whole-address format error or a per-part error that carries the integer
 * parser's message as its single cause. parse_hex_mac takes exactly twelve hex digits and gives
 * nullopt for anything else. Each row runs under SCOPED_TRACE, so a failure names its case.
 */
#include <gtest/gtest.h>

#include "utils/mac.hpp"

namespace mp {
namespace {

TEST(MacText, HexFormAndColonParse) {
  EXPECT_EQ(mac_to_hex({0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e}), "001a2b3c4d5e");

  struct Row {
    const char* name;
    const char* text;
    std::optional<MacAddress> mac;
    const char* error;
    const char* cause;
  };
  // A null mac means the row must fail. A null cause means the error must carry no causes, as the
  // part-count errors do; a bad part carries one cause.
  const Row rows[] = {
      {"mixed case, short and signed parts", "AA:bb:0c:d:+e:0ff",
       MacAddress{0xaa, 0xbb, 0x0c, 0x0d, 0x0e, 0xff}, nullptr, nullptr},
      {"five parts", "aa:bb:cc:dd:ee", std::nullopt, "Invalid MAC address format", nullptr},
      {"seven parts", "aa:bb:cc:dd:ee:ff:00", std::nullopt, "Invalid MAC address format", nullptr},
      {"empty last part", "aa:bb:cc:dd:ee:", std::nullopt, "Invalid MAC segment '': not hex",
       "cannot parse integer from empty string"},
      {"above a byte", "aa:bb:cc:dd:ee:100", std::nullopt, "Invalid MAC segment '100': not hex",
       "number too large to fit in target type"},
      {"not hex", "aa:bb:cc:dd:ee:zz", std::nullopt, "Invalid MAC segment 'zz': not hex",
       "invalid digit found in string"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto parsed = parse_colon_mac(row.text);
    if (row.mac) {
      // ASSERT rather than EXPECT, because dereferencing a failed result on the next line would be
      // invalid. The streamed message shows why parsing failed.
      ASSERT_TRUE(parsed.has_value()) << parsed.error().message();
      EXPECT_EQ(*parsed, *row.mac);
    } else {
      ASSERT_FALSE(parsed.has_value());
      EXPECT_EQ(parsed.error().message(), row.error);
      if (row.cause) {
        // Exactly one cause is required, so the per-part error wraps the inner parse failure and
        // adds nothing else.
        ASSERT_EQ(parsed.error().causes().size(), 1u);
        EXPECT_EQ(parsed.error().causes()[0], row.cause);
      } else {
        EXPECT_TRUE(parsed.error().causes().empty());
      }
    }
  }
}

TEST(MacText, TwelveHexDigits) {
  struct Row {
    const char* name;
    const char* text;
    std::optional<MacAddress> mac;
  };
  // The colon form accepts short parts, a leading plus and a three-digit part such as 0ff. The
  // twelve-digit form rejects a sign, any other length and any separator.
  const Row rows[] = {
      {"upper case", "001A2B3C4D5E", MacAddress{0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e}},
      {"lower case", "ffeeddccbbaa", MacAddress{0xff, 0xee, 0xdd, 0xcc, 0xbb, 0xaa}},
      {"eleven digits", "001a2b3c4d5", std::nullopt},
      {"sign inside", "+01a2b3c4d5e", std::nullopt},
      {"non-hex", "001a2b3c4d5g", std::nullopt},
      {"dash separated", "00-1a-2b-3c-", std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(parse_hex_mac(row.text), row.mac);
  }
}

}  // namespace
}  // namespace mp

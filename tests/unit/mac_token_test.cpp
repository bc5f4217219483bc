/*
 * Checks parse_mac_token, which reads a MAC either in colon form or as twelve hex digits and tags
 * its own errors with the line number it is given. Colon-form errors pass through unchanged,
 * keeping the colon parser's message and causes. Twelve-byte tokens that are not all hex, and
 * tokens of any other shape, get line-numbered messages with no causes.
 */
#include "utils/mac_token.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "support/devices.hpp"

namespace mp {
namespace {

TEST(MacToken, ReadsBothFormsAndNamesTheLine) {
  struct Row {
    const char* name;
    std::string token;
    std::optional<MacAddress> mac;
    std::string message;
    std::vector<std::string> causes;
  };
  const Row rows[] = {
      {"colon form", "aa:bb:cc:dd:ee:ff", test::kPhone, "", {}},
      {"colon form, mixed case and short parts", "AA:bb:cc:dd:ee:ff", test::kPhone, "", {}},
      {"twelve lower-case digits", "aabbccddeeff", test::kPhone, "", {}},
      {"twelve upper-case digits", "AABBCCDDEEFF", test::kPhone, "", {}},
      {"twelve bytes with a non-hex letter",
       "aabbccddeefg",
       std::nullopt,
       "invalid mac hex at line 7",
       {}},
      {"twelve bytes with a plus sign",
       "+abbccddeeff",
       std::nullopt,
       "invalid mac hex at line 7",
       {}},
      {"twelve bytes, not ASCII",
       "aabbccddee\xc3\xa9",
       std::nullopt,
       "invalid mac hex at line 7",
       {}},
      {"eleven digits", "aabbccddeef", std::nullopt, "invalid mac format at line 7", {}},
      {"dash separators", "aa-bb-cc-dd-ee-ff", std::nullopt, "invalid mac format at line 7", {}},
      {"colon form with a bad part",
       "aa:bb:cc:dd:ee:1ff",
       std::nullopt,
       "Invalid MAC segment '1ff': not hex",
       {"number too large to fit in target type"}},
      {"colon form with seven parts",
       "aa:bb:cc:dd:ee:ff:00",
       std::nullopt,
       "Invalid MAC address format",
       {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto parsed = parse_mac_token(row.token, 7);
    if (row.mac) {
      ASSERT_TRUE(parsed.has_value()) << parsed.error().message();
      EXPECT_EQ(*parsed, *row.mac);
    } else {
      ASSERT_FALSE(parsed.has_value());
      EXPECT_EQ(parsed.error().message(), row.message);
      // Comparing the whole causes vector also proves that the line-numbered errors carry none.
      EXPECT_EQ(parsed.error().causes(), row.causes);
    }
  }
}

}  // namespace
}  // namespace mp

/*
 * Checks that unicode_lower and unicode_upper map UTF-8 text across scripts and encoded lengths,
 * including mappings that yield two characters. Text without case comes back unchanged. Bytes that
 * are not valid UTF-8, an encoded surrogate among them, pass through untouched while the letters
 * around them are still mapped.
 */
#include "utils/unicode_case.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace mp::test::unicode_case_test {

TEST(UnicodeCase, LowerAndUpperMappings) {
  struct Row {
    std::string name;
    std::string text;
    std::string lower;
    std::string upper;
  };
  // İ lowers to i plus a combining dot and ß uppers to SS, so the output length can differ from
  // the input's.
  const std::vector<Row> rows = {
      {"ASCII", "Laptop-2", "laptop-2", "LAPTOP-2"},
      {"Latin-1", "ÉXAMPLE éxample", "éxample éxample", "ÉXAMPLE ÉXAMPLE"},
      {"Latin Extended-A pairs", "ŁÓDŹ łódź", "łódź łódź", "ŁÓDŹ ŁÓDŹ"},
      {"Greek", "ΣΠΊΤΙ", "σπίτι", "ΣΠΊΤΙ"},
      {"Cyrillic", "Телефон", "телефон", "ТЕЛЕФОН"},
      {"four-byte letters", "\U00010400\U00010428", "\U00010428\U00010428", "\U00010400\U00010400"},
      {"a letter that lowers to two", "İ", "i\u0307", "İ"},
      {"a letter that uppers to two", "straße", "straße", "STRASSE"},
      {"no case", "数字 123 ☃", "数字 123 ☃", "数字 123 ☃"},
      {"bytes that are not UTF-8 stay", "A\xFF\xC3(B", "a\xFF\xC3(b", "A\xFF\xC3(B"},
      {"a surrogate's encoding stays", "\xED\xA0\x80Z", "\xED\xA0\x80z", "\xED\xA0\x80Z"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(unicode_lower(row.text), row.lower);
    EXPECT_EQ(unicode_upper(row.text), row.upper);
  }
}

}  // namespace mp::test::unicode_case_test

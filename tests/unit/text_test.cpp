/*
 * Tests the text helpers. trim and split_whitespace strip and split on Unicode whitespace,
 * including multibyte forms. split keeps the empty pieces between delimiters, and split_lines
 * splits on line ends. trim_ascii and split_ascii_whitespace treat only ASCII whitespace as
 * blanks.
 */
#include "utils/text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace mp {
namespace {

using Pieces = std::vector<std::string_view>;

TEST(Text, TrimRemovesUnicodeWhitespaceOnly) {
  struct Row {
    const char* name;
    std::string input;
    std::string expected;
  };
  // Multibyte whitespace such as U+00A0, U+3000 and U+2028 is stripped, while multibyte letters
  // stay. A byte that is not valid UTF-8 counts as text, so "\xFF " trims to "\xFF".
  const Row rows[] = {
      {"ascii blanks and tabs", " \t a b \r\n", "a b"},
      {"no-break space and ideographic space", "\u00A0x\u3000", "x"},
      {"line separator at the end", "x\u2028", "x"},
      {"only whitespace", " \u2003 ", ""},
      {"non-whitespace multibyte kept", "\u00E9t\u00E9", "\u00E9t\u00E9"},
      {"invalid byte is not whitespace", "\xFF ", "\xFF"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(trim(row.input), row.expected);
  }
}

TEST(Text, SplittingKeepsOrDropsEmptyPieces) {
  EXPECT_EQ(split_whitespace("  inet  10.0.0.1/24\u00A0brd "),
            (Pieces{"inet", "10.0.0.1/24", "brd"}));
  EXPECT_EQ(split_whitespace(" \t "), Pieces{});
  // Adjacent and trailing delimiters each yield an empty piece, so "a,,b," gives four pieces.
  EXPECT_EQ(split("a,,b,", ','), (Pieces{"a", "", "b", ""}));
  // "\r\n" ends a line as one unit, a lone "\r" stays inside its piece, and "\r\n\n" leaves one
  // empty line between "two\r" and "three".
  EXPECT_EQ(split_lines("one\r\ntwo\r\r\n\nthree"), (Pieces{"one", "two\r", "", "three"}));
  // A final line end adds no empty piece after it, but the blank line before it does.
  EXPECT_EQ(split_lines("one\n\n"), (Pieces{"one", ""}));
  EXPECT_EQ(split_lines(""), Pieces{});
}

// The daemon's own files are split by the ASCII rule: a no-break space stays inside a piece.
TEST(Text, AsciiRuleKeepsOtherWhitespace) {
  struct Row {
    const char* name;
    std::string input;
    std::string trimmed;
    Pieces fields;
  };
  const Row rows[] = {
      {"blanks, tabs and line ends", "\t a  b \r\n", "a  b", {"a", "b"}},
      {"no-break space is text", "\u00A0my\u00A0tv ", "\u00A0my\u00A0tv", {"\u00A0my\u00A0tv"}},
      {"vertical tab and form feed", "\v\fx\f", "x", {"x"}},
      {"only blanks", " \t ", "", {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(trim_ascii(row.input), row.trimmed);
    // Both helpers run on the same input, so the trimmed text and the fields agree on which
    // characters are blanks; vertical tab and form feed count as blanks here.
    EXPECT_EQ(split_ascii_whitespace(row.input), row.fields);
  }
}

}  // namespace
}  // namespace mp

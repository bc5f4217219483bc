#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/log_capture.hpp"
#include "utils/log.hpp"

namespace mp {
namespace {

TEST(LogLine, ControlCharactersFromOutsideAreEscapedAndLineBreaksStayIndented) {
  const std::string e = "[ERROR marrowtide_pellmoray::web] ";
  struct Row {
    const char* name;
    std::string message;
    std::vector<std::string> lines;
  };
  const Row rows[] = {
      {"a forged line from a request body stays on one line",
       "Error handling request: Invalid MAC address format: "
       "\x1b]0;pwned\x07\x1b[2J\r[ERROR marrowtide_pellmoray::policy] forged policy line",
       {e + "Error handling request: Invalid MAC address format: "
            "\\x1b]0;pwned\\x07\\x1b[2J\\x0d[ERROR marrowtide_pellmoray::policy] forged policy "
            "line"}},
      {"C1 controls as UTF-8, DEL and tab",
       "TXT: a\xc2\x85"
       "b\x7f"
       "c\td\xc2\x9f",
       {e + "TXT: a\\u{85}b\\x7fc\\x09d\\u{9f}"}},
      {"text beside C1 stays as it is",
       "caf\xc3\xa9 \xc2\xa0ok \xc2",
       {e + "caf\xc3\xa9 \xc2\xa0ok \xc2"}},
      {"a line break continues the message indented, the next line escaped too",
       "first\nsecond\x1b[1m\n",
       {e + "first\n    second\\x1b[1m\n    "}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A fresh capture for each row keeps one row's lines out of the next row's comparison.
    test::LogCapture log;
    // The message goes in as a format argument, so the escaping is shown to apply to argument
    // text.
    logging::get(logging::kWeb)->error("{}", row.message);
    EXPECT_EQ(log.lines(), row.lines);
  }
}

}  // namespace
}  // namespace mp

/*
 * Checks format_error_report: the outermost context follows "Error: ", then a "Caused by:" block
 * lists the inner messages indented, numbered from 0 only when there are two or more.
 */
#include "utils/error.hpp"

#include <gtest/gtest.h>

namespace mp {
namespace {

TEST(ErrorReport, PrintsCausesInEachForm) {
  struct Row {
    const char* name;
    Error error;
    const char* expected;
  };
  const Row rows[] = {
      {"no cause", Error("boom"), "Error: boom\n"},
      {"one cause", Error("boom").context("outer"), "Error: outer\n\nCaused by:\n    boom\n"},
      {"two causes", Error("inner").context("middle").context("outer"),
       "Error: outer\n\nCaused by:\n    0: middle\n    1: inner\n"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(format_error_report(row.error), row.expected);
  }
}

}  // namespace
}  // namespace mp

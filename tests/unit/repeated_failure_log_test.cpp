/*
 * Checks that the failure log collapses a run of identical failures. The first failure is logged
 * as an error, and the run is logged again when its count reaches 10 and 100. A different failure
 * closes the run with its count, unless that count was just logged. The first success after
 * failures logs one info line with the number of failed attempts, and successes with no failure
 * before them log nothing.
 */
#include "utils/repeated_failure_log.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/log_capture.hpp"
#include "utils/log.hpp"

namespace mp {
namespace {

// A step of the operation: a failure with its text, or a success (nullptr).
struct SaveOutcome {
  const char* failure;
  int times;
};

TEST(RepeatedFailureLog, LogsARunOfIdenticalFailuresOnceWithItsCount) {
  // Prefixes the log capture puts before each line: the level padded to one width, then the
  // target.
  const std::string e = "[ERROR marrowtide_pellmoray::storage::traffic] ";
  const std::string i = "[INFO  marrowtide_pellmoray::storage::traffic] ";
  struct Row {
    const char* name;
    std::vector<SaveOutcome> steps;
    std::vector<std::string> lines;
  };
  // 120 failures give error lines at counts 1, 10 and 100 but not at 120; the final count appears
  // only in the recovery line.
  const Row rows[] = {
      {"successes alone log nothing", {{nullptr, 3}}, {}},
      {"one failure, then a success",
       {{"save: full", 1}, {nullptr, 2}},
       {e + "save: full", i + "Saved again after 1 failed attempt"}},
      {"a run is logged at its start and at 10 and 100 failures",
       {{"save: full", 120}, {nullptr, 1}},
       {e + "save: full", e + "save: full (10 failures in a row)",
        e + "save: full (100 failures in a row)", i + "Saved again after 120 failed attempts"}},
      {"another failure ends the run with its count",
       {{"save: full", 3}, {"save: gone", 2}},
       {e + "save: full", e + "save: full (3 failures in a row)", e + "save: gone"}},
      {"a count just reported is not repeated when the failure changes",
       {{"save: full", 10}, {"save: gone", 1}},
       {e + "save: full", e + "save: full (10 failures in a row)", e + "save: gone"}},
      {"after a success the same failure is news again",
       {{"save: full", 1}, {nullptr, 1}, {"save: full", 1}},
       {e + "save: full", i + "Saved again after 1 failed attempt", e + "save: full"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    test::LogCapture log;
    // The second argument starts the recovery line, which adds "after N failed attempt", with an s
    // only when N is not 1.
    RepeatedFailureLog failures(logging::kStorageTraffic, "Saved again");
    for (const SaveOutcome& step : row.steps) {
      for (int n = 0; n < step.times; ++n) {
        if (step.failure) {
          failures.failed(step.failure);
        } else {
          failures.succeeded();
        }
      }
    }
    EXPECT_EQ(log.lines(), row.lines);
  }
}

// A line that names a new temporary file each time still makes one run when it fails the same
// way; the counts show the latest line.
TEST(RepeatedFailureLog, ARunIsJudgedByItsKindWhenTheLineChanges) {
  const std::string e = "[ERROR marrowtide_pellmoray::monitor::traffic] ";
  test::LogCapture log;
  RepeatedFailureLog failures(logging::kMonitorTraffic, "Saved again");
  for (int n = 1; n <= 10; ++n) {
    // With a kind given, runs are matched on the kind rather than the text. Ten lines naming
    // different temporary files make one run, and the count line repeats the tenth text.
    failures.failed("write q.tmp." + std::to_string(n) + ": full", "full");
  }
  failures.failed("write q.tmp.11: gone", "gone");
  EXPECT_EQ(log.lines(),
            (std::vector<std::string>{e + "write q.tmp.1: full",
                                      e + "write q.tmp.10: full (10 failures in a row)",
                                      e + "write q.tmp.11: gone"}));
}

}  // namespace
}  // namespace mp

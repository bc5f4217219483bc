#include "utils/repeated_warning_log.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/log_capture.hpp"
#include "utils/log.hpp"

namespace mp {
namespace {

using namespace std::chrono_literals;

TEST(RepeatedWarningLog, LogsEachKindOnceAWindowAndCountsTheRest) {
  const std::string w = "[WARN  marrowtide_pellmoray::monitor::dns] ";
  const RepeatedWarningLog::Clock::time_point t0{};
  test::LogCapture log;
  RepeatedWarningLog warnings(logging::kMonitorDns);
  std::vector<bool> logged;
  for (const auto at : {0s, 1s, 9s}) logged.push_back(warnings.first("no data", t0 + at));
  logged.push_back(warnings.first("not DNS", t0 + 5s));
  warnings.close_passed(t0 + 9s);
  EXPECT_TRUE(log.lines().empty()) << "nothing but counts is logged by the log itself";
  warnings.close_passed(t0 + 10s);
  // A new window after the last one closed logs in full again; a window with nothing counted
  // closes silently.
  logged.push_back(warnings.first("no data", t0 + 10s));
  warnings.close_passed(t0 + 16s);
  EXPECT_EQ(logged, (std::vector<bool>{true, false, false, true, true}));
  EXPECT_EQ(log.lines(), (std::vector<std::string>{w + "no data (2 more in the last 10 s)"}));
}

}  // namespace
}  // namespace mp

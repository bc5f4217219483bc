#include "utils/child_process.hpp"

#include <gtest/gtest.h>

#include <string>

namespace mp {
namespace {

// The runner itself: a missing tool reports the system's reason, and a child that closed its
// outputs but never ends is still killed at the limit instead of holding the caller forever.
TEST(ChildProcessLimits, MissingToolAndSilentHangingChild) {
  const auto missing = run_command({"mp-no-such-tool-for-this-test"});
  EXPECT_FALSE(missing.started);
  EXPECT_NE(missing.start_error.find("No such file or directory"), std::string::npos)
      << missing.start_error;

  const auto silent =
      run_command({"sh", "-c", "exec >&- 2>&-; exec sleep 600"}, std::chrono::milliseconds(200));
  EXPECT_TRUE(silent.started);
  EXPECT_TRUE(silent.timed_out);
  EXPECT_EQ(silent.exit_code, -1);

  const auto quick = run_command({"sh", "-c", "exec >&-; exit 3"});
  EXPECT_FALSE(quick.timed_out);
  EXPECT_EQ(quick.exit_code, 3);
}

}  // namespace
}  // namespace mp

/*
 * Checks how conntrack_listing_from judges a `conntrack -L` run: each row pairs a CommandOutput
 * with the listing expected on success or the exact error expected otherwise, and the loop checks
 * whichever of the two is set.
 */
#include "modules/connection/conntrack_command.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace mp {
namespace {

// Builds the output of a process that started and ended; start_error and the timed_out,
// output_too_large and stopped flags keep their defaults, so rows set those afterwards.
CommandOutput ct_finished(int exit_code, std::string out, std::string err) {
  CommandOutput output;
  output.started = true;
  output.exit_code = exit_code;
  output.stdout_text = std::move(out);
  output.stderr_text = std::move(err);
  return output;
}

TEST(ConntrackListing, JudgesWhatTheCommandLeft) {
  struct Row {
    const char* name;
    CommandOutput output;
    std::string listing;  // expected on success
    std::string error;    // expected on failure
  };
  // Never marked started, so only start_error is set and the message says it failed to start
  // rather than to execute.
  CommandOutput missing;
  missing.start_error = "No such file or directory (os error 2)";
  // The hung and stopped rows carry stdout yet expect an error: a flag set here outweighs any
  // output left behind.
  CommandOutput hung = ct_finished(-1, "tcp 6 100 ESTAB", "");
  hung.timed_out = true;
  CommandOutput flooding = ct_finished(-1, "", "");
  flooding.output_too_large = true;
  CommandOutput stopped = ct_finished(-1, "tcp 6 100 ESTAB", "");
  stopped.stopped = true;
  const std::vector<Row> rows = {
      {"success", ct_finished(0, "udp 17 29 src=10.0.0.2\n", "0 flow entries\n"),
       "udp 17 29 src=10.0.0.2\n", ""},
      {"success with nothing listed", ct_finished(0, "", ""), "", ""},
      {"cannot be started, named", missing, "",
       "Failed to start conntrack -L: No such file or directory (os error 2)"},
      {"exit status 1 keeps the trailing line break",
       ct_finished(1, "", "conntrack v1.4.7: Operation failed: table missing\n"), "",
       "Failed to execute conntrack -L: conntrack v1.4.7: Operation failed: table missing\n"},
      {"ended by a signal", ct_finished(-1, "partial", ""), "", "Failed to execute conntrack -L: "},
      {"ran past its limit, partial output dropped", hung, "",
       "Failed to execute conntrack -L: no result within 250 ms, stopped"},
      {"printed more than a command may", flooding, "",
       "Failed to execute conntrack -L: more than 64 MiB of output, stopped"},
      {"ended by the daemon's stop", stopped, "",
       "Failed to execute conntrack -L: stopped with the daemon"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // The 250 ms passed here is the figure the hung row's message quotes.
    const auto result = conntrack_listing_from(row.output, std::chrono::milliseconds(250));
    // An empty expected error picks the success branch, so the row with nothing listed expects
    // success with an empty listing.
    if (row.error.empty()) {
      ASSERT_TRUE(result.has_value()) << result.error().message();
      EXPECT_EQ(*result, row.listing);
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().message(), row.error);
    }
  }
}

}  // namespace
}  // namespace mp

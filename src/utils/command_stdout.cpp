/*
 * Turns a finished command's CommandOutput into its standard output or a single error. The cases
 * are checked in a fixed order: not started, stopped by the daemon, timed out, output too large,
 * then a nonzero exit code.
 */
#include "utils/command_stdout.hpp"

#include <fmt/format.h>

namespace mp {

Result<std::string> command_stdout(CommandOutput output, std::string_view shown,
                                   std::chrono::milliseconds time_limit) {
  if (!output.started) {
    return fail(fmt::format("Failed to start {}: {}", shown,
                            output.start_error.empty() ? "unknown error" : output.start_error));
  }
  // Checked before timed_out because run_child can set both flags, and in that case the stop is
  // what gets reported.
  if (output.stopped) return std::unexpected(stopped_with_the_daemon(shown));
  if (output.timed_out) {
    return fail(fmt::format("Failed to execute {}: no result within {} ms, stopped", shown,
                            time_limit.count()));
  }
  if (output.output_too_large) {
    return fail(fmt::format("Failed to execute {}: more than {} MiB of output, stopped", shown,
                            kMaxCommandOutputBytes / (1024 * 1024)));
  }
  // exit_code stays -1 when the child died by a signal or its status was lost, so those cases also
  // land here, carrying whatever standard error it printed.
  if (output.exit_code != 0) {
    return fail(fmt::format("Failed to execute {}: {}", shown, output.stderr_text));
  }
  return std::move(output.stdout_text);
}

Error stopped_with_the_daemon(std::string_view shown) {
  return Error(fmt::format("Failed to execute {}: stopped with the daemon", shown));
}

}  // namespace mp
